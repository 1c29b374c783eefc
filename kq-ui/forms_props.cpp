// Property reads and checked assignments with their side effects and events, the indexed
// properties, the option-button group, the menu rules, text selection edits, the list text and the
// spin step.
#include <algorithm>
#include <limits>

#include "kq-base/fatal.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using kqbase::Err;
using kqruntime::count_chars;
using K = ControlKind;

namespace {

// For these kinds get_property works out TEXT from the item list on every read and doesn't return
// the stored slot.
bool is_list_kind(K k) {
  return k == K::ComboBox || k == K::DirectoryList || k == K::DriveList || k == K::FileList || k == K::ItemList;
}
// ComboBox is in both groups: its TEXT is read through list_text, yet assigning TEXT queues CHANGE
// as it does for a TextField.
bool is_edit_kind(K k) { return k == K::TextField || k == K::ComboBox; }
// The kinds whose VALUE is held between the control's own MIN and MAX when it is assigned.
bool is_scroll_kind(K k) { return k == K::HorizontalScrollBar || k == K::VerticalScrollBar || k == K::SpinControl; }

// The characters [start, start + count) of a text, counted in scalar values.
std::string char_slice(std::string_view s, std::size_t start, std::size_t count) {
  // Offsets must be turned from characters into bytes, or a multi-byte character would be cut in
  // half. For "aéb", start 1 and count 1: from is 1, rest is "éb", its one-character prefix is 2
  // bytes, and the result is "é".
  const std::size_t from = kqruntime::char_prefix_bytes(s, start);
  const std::string_view rest = s.substr(from);
  return std::string(rest.substr(0, kqruntime::char_prefix_bytes(rest, count)));
}

// A missing or negative number reads as 0, so the casts to size_t in the callers cannot turn -1
// into a huge offset.
std::int32_t nonnegative_or_zero(std::optional<std::int32_t> v) { return v && *v > 0 ? *v : 0; }

}  // namespace

// Computed properties are answered first, by name; whatever is left comes from the stored slot.
// The index is a position in the kind's catalogue and in the object's values alike, so the two
// must keep the same order.
Result<PropertyValue, RuntimeError> FormsState::get_property(const ObjRef& ref, std::uint16_t index) {
  auto resolved = require_object(ref);
  if (!resolved) return Err(resolved.error());
  const ObjRef target = *resolved;
  const FormObject& o = *find(target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(kNoProperty);
  const std::string_view name = catalogue[index].name;
  const K k = o.kind;

  if (name == "TEXT" && is_list_kind(k)) return PropertyValue(list_text(target));
  if (name == "SELTEXT" && is_edit_kind(k)) {
    const std::string text = text_property(target, "TEXT");
    // SELSTART and SELLENGTH count characters, from 0: with 2 and 3, the text "abcdef" yields
    // "cde".
    const auto s = static_cast<std::size_t>(nonnegative_or_zero(int_property(target, "SELSTART")));
    const auto n = static_cast<std::size_t>(nonnegative_or_zero(int_property(target, "SELLENGTH")));
    return PropertyValue(char_slice(text, s, n));
  }
  if (name == "LISTCOUNT") {
    // A control without an item list reports 0 items, not an error.
    const auto* items = items_of(target);
    return PropertyValue(static_cast<std::int32_t>(items ? items->size() : 0));
  }
  if (k == K::ScreenObject) {
    // The screen size is capped at the largest 32-bit integer before it is narrowed, so it cannot
    // come out negative.
    const auto clamp = [](std::uint64_t n) {
      return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
    };
    if (name == "WIDTH") return PropertyValue(clamp(columns));
    if (name == "HEIGHT") return PropertyValue(clamp(rows));
    // With no active form the program gets the empty reference, not an error.
    if (name == "ACTIVEFORM") return PropertyValue(active_form ? ObjRef::plain(*active_form) : ObjRef::none());
    if (name == "ACTIVECONTROL") return PropertyValue(focus);
  } else if (name == "SCALEWIDTH" || name == "SCALEHEIGHT") {
    // The inner size is the outer one less 2, so a WIDTH of 80 gives a SCALEWIDTH of 78. A kind
    // that has no such extent reads -1.
    const auto extent = int_property(target, name == "SCALEWIDTH" ? "WIDTH" : "HEIGHT");
    if (!extent) return PropertyValue(std::int32_t{-1});
    // The bound is tested before subtracting, because taking 2 from the lowest or second-lowest
    // integer would overflow.
    return PropertyValue(*extent < std::numeric_limits<std::int32_t>::min() + 2 ? std::numeric_limits<std::int32_t>::min()
                                                                                : *extent - 2);
  }
  return o.values[index];
}

// The checks run in a fixed order, which decides the error when several apply: object, index,
// read-only, type, range. Nothing is stored until they pass. The special assignments return early,
// so none of the side effects after the general store apply to them.
Result<void, RuntimeError> FormsState::set_property(const ObjRef& ref, std::uint16_t index, PropertyValue value) {
  auto resolved = require_object(ref);
  if (!resolved) return Err(resolved.error());
  const ObjRef target = *resolved;
  FormObject& o = *find(target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(kNoProperty);
  const PropertyDescriptor& d = catalogue[index];
  if (!d.writable) return Err(kReadOnly);
  // The types must match exactly, with no conversion here; property_from_value does that
  // beforehand. The std::get calls below rely on this check.
  if (property_value_type(value) != d.type) return Err(kTypeMismatch);
  if (d.type == PropertyType::Integer) {
    const std::int32_t v = std::get<std::int32_t>(value);
    if ((d.min && v < *d.min) || (d.max && v > *d.max)) return Err(kIllegalCall);
  }
  const std::string_view name = d.name;
  const K k = o.kind;

  // The special assignments, which replace the general one.
  if (name == "LISTINDEX") {
    const std::int32_t v = std::get<std::int32_t>(value);
    const auto* items = items_of(target);
    // -1 stands for no selection. With 3 items -1 to 2 are accepted and 3 is refused; without a
    // list only -1 passes. No event is queued for a new selection.
    if (v < -1 || (v >= 0 && (!items || items->size() <= static_cast<std::size_t>(v)))) return Err(kIllegalCall);
    o.values[index] = v;
    changed = true;
    return {};
  }
  if (name == "VALUE" && is_scroll_kind(k)) {
    const std::int32_t v = std::get<std::int32_t>(value);
    // The limits are read at the moment of assignment, so a changed MIN or MAX counts from the
    // next VALUE on. If MIN is above MAX, no value is accepted.
    const std::int32_t lo = int_property(target, "MIN").value_or(0);
    const std::int32_t hi = int_property(target, "MAX").value_or(32767);
    if (v < lo || v > hi) return Err(kIllegalCall);
    o.values[index] = v;
    // CHANGE is queued even when the new number equals the old one, unlike the events below that
    // depend on differs.
    queue_event(target, "CHANGE");
    changed = true;
    return {};
  }
  // This must come before any store, since the rule compares the proposed value with the menu's
  // present properties.
  if (k == K::Menu && menu_rule_violated(target, name, value)) return Err(kIllegalCall);
  // SELTEXT has no store of its own: assigning it edits TEXT, and get_property cuts it out of TEXT
  // again.
  if (name == "SELTEXT" && is_edit_kind(k)) return replace_selection(target, std::get<std::string>(value));

  // A form's VISIBLE goes through SHOW and HIDE, so that the z-order, the modal stack, the active
  // form, the focus and the timers follow it; assigning the state it has only stores the value.
  if (k == K::Form && name == "VISIBLE") {
    const bool visible = std::get<bool>(value);
    if (visible && !o.shown) {
      if (auto shown = show_form(target.object, false); !shown) return Err(shown.error());
      return {};
    }
    if (!visible && o.shown) return hide_form(target.object);
    o.values[index] = visible;
    changed = true;
    return {};
  }

  // The general assignment.
  const bool differs = !property_values_equal(o.values[index], value);
  // Assigning INTERVAL restarts the timer even with the same number, but ENABLED does so only when
  // it flips. Setting ENABLED to True again on a running timer therefore doesn't delay its next
  // event.
  const bool restart = k == K::Timer && (name == "INTERVAL" || (name == "ENABLED" && differs));
  // PARENT counts for every kind, because timer_active depends on the form a timer belongs to, and
  // a new parent can change that.
  if (k == K::Timer || name == "PARENT") timers_changed();
  o.values[index] = std::move(value);
  // This refers to the slot itself, since value has been moved from. Once the button branch below
  // resets the slot, stored reads False too.
  const PropertyValue& stored = o.values[index];
  // Forms have already returned above, so this keeps shown in step with VISIBLE for the other
  // kinds only.
  if (name == "VISIBLE") o.shown = is_true(stored);
  if (differs) {
    if (k == K::Label && name == "CAPTION") queue_event(target, "CHANGE");
    if (k == K::Form && (name == "HEIGHT" || name == "WIDTH")) queue_event(target, "RESIZE");
  }
  if (name == "SORTED" && is_true(stored)) {
    if (auto r = sort_list_items(target); !r) return r;
  }
  // The next rearm or timer pass starts the timer again from that moment.
  if (restart) running_timers.erase(target);
  // Queued on every assignment, even of identical text.
  if (name == "TEXT" && is_edit_kind(k)) queue_event(target, "CHANGE");
  if (name == "VALUE" && k == K::CommandButton && is_true(stored)) {
    // A program presses a button by assigning True; VALUE reads False afterwards.
    queue_event(target, "CLICK");
    o.values[index] = false;
  }
  // The button's own value is stored already; clearing the group skips it and sets the others to
  // 0.
  if (name == "VALUE" && k == K::OptionButton && std::get<std::int32_t>(stored) != 0) {
    if (auto r = clear_option_group(target); !r) return r;
  }
  const bool lists_files = (k == K::DirectoryList && name == "PATH") || (k == K::DriveList && name == "DRIVE") ||
                           (k == K::FileList && (name == "PATH" || name == "PATTERN"));
  if (lists_files) {
    // The list is refreshed even if the value is unchanged, so assigning the same PATH again still
    // refreshes. The events wait for success and for a real difference.
    if (auto r = refresh_file_list(target); !r) return r;
    if (differs) {
      if (k == K::FileList) queue_event(target, name == "PATTERN" ? "PATTERNCHANGE" : "PATHCHANGE");
      if (k == K::DirectoryList) queue_event(target, "PATHCHANGE");
      if (k == K::DirectoryList || k == K::DriveList) queue_event(target, "CHANGE");
    }
  }
  changed = true;
  return {};
}

// LIST is answered from the item list, other names from an integer-list slot. A property that is
// neither fails with kIllegalCall, the same error as a bad item number.
Result<PropertyValue, RuntimeError> FormsState::get_indexed_property(const ObjRef& ref, std::uint16_t index,
                                                                     std::int32_t item) {
  auto resolved = require_object(ref);
  if (!resolved) return Err(resolved.error());
  const ObjRef target = *resolved;
  const FormObject& o = *find(target);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(kNoProperty);
  // Negative numbers must go before the cast, which would make them huge.
  if (item < 0) return Err(kIllegalCall);
  const auto at = static_cast<std::size_t>(item);
  if (catalogue[index].name == "LIST") {
    const auto* items = items_of(target);
    if (!items || at >= items->size()) return Err(kIllegalCall);
    return PropertyValue((*items)[at]);
  }
  if (const auto* list = std::get_if<std::vector<std::int32_t>>(&o.values[index]); list && at < list->size())
    return PropertyValue((*list)[at]);
  return Err(kIllegalCall);
}

// Only existing elements can be replaced; the list never grows here. The descriptor's minimum and
// maximum apply to the single element, and no event is queued.
Result<void, RuntimeError> FormsState::set_indexed_property(const ObjRef& ref, std::uint16_t index,
                                                            std::int32_t item, std::int32_t value) {
  auto resolved = require_object(ref);
  if (!resolved) return Err(resolved.error());
  FormObject& o = *find(*resolved);
  const auto catalogue = properties_of_kind(o.kind);
  if (index >= catalogue.size()) return Err(kNoProperty);
  const PropertyDescriptor& d = catalogue[index];
  // A read-only property is refused here with 5, not 383.
  if (item < 0 || !d.writable || (d.min && value < *d.min) || (d.max && value > *d.max)) return Err(kIllegalCall);
  auto* list = std::get_if<std::vector<std::int32_t>>(&o.values[index]);
  if (!list) return Err(kTypeMismatch);
  if (static_cast<std::size_t>(item) >= list->size()) return Err(kIllegalCall);
  (*list)[static_cast<std::size_t>(item)] = value;
  changed = true;
  return {};
}

// Turns off the other option buttons that share this button's container. It writes their slots
// directly, not through set_property, so they queue no events and clear no group in turn.
Result<void, RuntimeError> FormsState::clear_option_group(const ObjRef& button) {
  if (auto record = object_record(button); !record) return Err(record.error());
  const ObjRef self = map_key(button);
  const std::optional<ObjRef> container = parent_of(self);
  const std::uint16_t value = find_property(K::OptionButton, "VALUE")->index;
  for (const ObjRef& o : all_objects()) {
    if (o == self) continue;
    FormObject* record = find(o);
    // Buttons that both lack a parent compare equal here and so form one group.
    if (!record || record->kind != K::OptionButton || parent_of(o) != container) continue;
    record->values[value] = std::int32_t{0};
  }
  return {};
}

// Keeps two rules: a separator is never checked, disabled or given a shortcut, and an item
// directly on a form has no shortcut. The value is only proposed, while the other properties are
// read as they stand.
bool FormsState::menu_rule_violated(const ObjRef& menu, std::string_view name, const PropertyValue& value) const {
  const bool to_true = is_true(value);
  const auto* text = std::get_if<std::string>(&value);
  const bool nonempty_text = text && !text->empty();
  // Turning an item into a separator needs the other three properties to be in order first.
  if (name == "SEPARATOR" && to_true) {
    return bool_property(menu, "CHECKED") || !bool_property(menu, "ENABLED") ||
           !text_property(menu, "SHORTCUT").empty();
  }
  // The same rule from the other side: on a separator, clearing CHECKED or SHORTCUT and setting
  // ENABLED to True still pass.
  if (bool_property(menu, "SEPARATOR")) {
    if (name == "CHECKED" && to_true) return true;
    if (name == "ENABLED" && std::holds_alternative<bool>(value) && !to_true) return true;
    if (name == "SHORTCUT" && nonempty_text) return true;
  }
  if (name == "SHORTCUT" && nonempty_text) {
    // A parent that is a form makes this a top-level title; items below another menu may have a
    // shortcut.
    const auto container = parent_of(menu);
    const FormObject* c = container ? find(*container) : nullptr;
    if (c && container->kind == kqruntime::ObjRefKind::Plain && c->kind == K::Form) return true;
  }
  return false;
}

// With TEXT "Hällo", SELSTART 1 and SELLENGTH 1, inserting "a" replaces bytes 1 to 3, giving
// "Hallo" with SELSTART 2 and SELLENGTH 0.
Result<void, RuntimeError> FormsState::replace_selection(const ObjRef& ref, std::string_view text) {
  auto record = object_record(ref);
  if (!record) return Err(record.error());
  FormObject& o = **record;
  const auto text_index = find_property(o.kind, "TEXT");
  const auto start_index = find_property(o.kind, "SELSTART");
  const auto length_index = find_property(o.kind, "SELLENGTH");
  KQ_CHECK(text_index && start_index && length_index, "Auswahl ohne TEXT, SELSTART und SELLENGTH");
  const std::string old = text_property(ref, "TEXT");
  const std::size_t n = count_chars(old);
  const auto s = static_cast<std::size_t>(nonnegative_or_zero(int_property(ref, "SELSTART")));
  const auto l = static_cast<std::size_t>(nonnegative_or_zero(int_property(ref, "SELLENGTH")));
  // A selection past the end is pulled back to it: SELSTART 10 in a text of 3 characters appends.
  const std::size_t start = std::min(s, n);
  const std::size_t end = std::min(start + l, n);
  const std::size_t from = kqruntime::char_prefix_bytes(old, start);
  const std::size_t to = kqruntime::char_prefix_bytes(old, end);
  std::string edited = old.substr(0, from);
  edited.append(text);
  edited.append(old, to, std::string::npos);
  // The caret lands behind the inserted text, counted in characters like SELSTART, not in bytes.
  const std::size_t caret = start + count_chars(text);
  o.values[text_index->index] = std::move(edited);
  o.values[start_index->index] =
      static_cast<std::int32_t>(std::min<std::size_t>(caret, std::numeric_limits<std::int32_t>::max()));
  o.values[length_index->index] = std::int32_t{0};
  queue_event(map_key(ref), "CHANGE");
  changed = true;
  return {};
}

// The selected item wins over the stored TEXT. Without a valid selection only a ComboBox whose
// STYLE isn't 2 falls back to TEXT; the rest read as empty.
std::string FormsState::list_text(const ObjRef& ref) const {
  const auto at = int_property(ref, "LISTINDEX");
  if (const auto* items = items_of(map_key(ref)); items && at && *at >= 0 && static_cast<std::size_t>(*at) < items->size())
    return (*items)[static_cast<std::size_t>(*at)];
  const FormObject* o = find(ref);
  if (o && o->kind == K::ComboBox && int_property(ref, "STYLE") != 2) return text_property(ref, "TEXT");
  return {};
}

// Steps wrap at the limits: with MIN 0 and MAX 10, a step of 1 from 10 goes to 0 and a step of -1
// from 0 goes to 10.
void FormsState::step_value(const ObjRef& target, std::int32_t step) {
  const FormObject* o = find(target);
  if (!o) return;
  const auto value_entry = find_property(o->kind, "VALUE");
  if (!value_entry) return;
  // The sums are done in 64 bits, so adding a step near the 32-bit limits cannot overflow.
  const std::int64_t lo = int_property(target, "MIN").value_or(0);
  const std::int64_t hi = int_property(target, "MAX").value_or(32767);
  const std::int64_t v = int_property(target, "VALUE").value_or(static_cast<std::int32_t>(lo));
  if (hi < lo) return;
  std::int64_t next = v;
  if (step > 0) next = v >= hi ? lo : v + step;
  if (step < 0) next = v > lo ? v + step : hi;
  if (next < std::numeric_limits<std::int32_t>::min() || next > std::numeric_limits<std::int32_t>::max()) return;
  // set_property checks the range again. From 9 with MAX 10, a spin control's step of 3 gives 12,
  // which is refused: VALUE stays and CUSTOM isn't queued.
  if (!set_property(target, value_entry->index, static_cast<std::int32_t>(next))) return;
  // CUSTOM follows the CHANGE that the assignment queued; its argument is 1 for a positive step,
  // otherwise 2.
  queue_event(target, "CUSTOM", {std::int32_t{step > 0 ? 1 : 2}});
}

}  // namespace kqui
