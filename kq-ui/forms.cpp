// The objects of the forms state: construction, lookup, loading and unloading control-array
// elements, raw property stores, the list sort, the event queue, and the forms' text order.
#include "kq-ui/forms.h"

#include <algorithm>

#include "kq-base/fatal.h"
#include "kq-runtime/icu_calls.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using kqbase::Err;
using kqruntime::ObjRefKind;

// The full upper case in the root locale; ill-formed UTF-8 counts as U+FFFD.
std::string upper_key(std::string_view text) {
  namespace icu = kqruntime::icu;
  std::string out;
  // The ICU calls below fill buffers sized from the text, so an empty text is answered here and
  // they never run with a capacity of zero.
  if (text.empty()) return out;
  const auto length = static_cast<std::int32_t>(text.size());
  // UTF-16 of a UTF-8 text has at most as many units as the text has bytes.
  std::u16string wide(text.size(), u'\0');
  std::int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu::str_from_utf8(wide.data(), length, &wide_length, text.data(), length, 0xFFFD, nullptr, &status);
  KQ_CHECK(U_SUCCESS(status), "UTF-16-Umwandlung");
  std::u16string upper(static_cast<std::size_t>(wide_length), u'\0');
  // The first pass tries a buffer as long as the input. Full case mapping can lengthen a text: "ß"
  // is one unit and becomes "SS", so ICU reports an overflow with n = 2 and the second pass runs
  // with exactly that size. A buffer filled to its end without a terminator is only a warning to
  // ICU, which U_SUCCESS accepts.
  for (int pass = 0; pass < 2; ++pass) {
    status = U_ZERO_ERROR;
    const std::int32_t n = icu::str_to_upper(upper.data(), static_cast<std::int32_t>(upper.size()), wide.data(),
                                             wide_length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
      upper.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    KQ_CHECK(U_SUCCESS(status), "Großschreibung");
    upper.resize(static_cast<std::size_t>(n));
    break;
  }
  // Three UTF-8 bytes at most per UTF-16 unit.
  out.assign(upper.size() * 3, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  icu::str_to_utf8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, upper.data(),
                   static_cast<std::int32_t>(upper.size()), 0xFFFD, nullptr, &status);
  KQ_CHECK(U_SUCCESS(status), "UTF-8-Umwandlung");
  // The buffer was sized for the worst case. Without the cut, the spare zero bytes would stay in
  // the key and upset comparisons.
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// std::string compares its bytes as unsigned char, so a prefix comes first and non-ASCII bytes
// sort after ASCII ones.
bool upper_less(std::string_view a, std::string_view b) { return upper_key(a) < upper_key(b); }

void FormObject::set_visible_value(bool visible) {
  if (auto p = find_property(kind, "VISIBLE")) values[p->index] = visible;
}

// Object i comes from definition i, so a definition's parent index serves directly as an object
// index. The values are stored in the order of the kind's property descriptors, which is why an
// index from find_property addresses them without translation.
FormsState::FormsState(std::vector<ObjectDefinition> defs, std::uint64_t cols, std::uint64_t rws)
    : definitions(std::move(defs)), columns(cols), rows(rws) {
  objects.reserve(definitions.size());
  for (const ObjectDefinition& d : definitions) {
    FormObject o;
    o.name = d.name;
    o.form_name = d.form_name;
    o.parent = d.parent;
    o.is_control_array = d.is_array != 0;
    o.kind = static_cast<ControlKind>(d.kind);
    for (const PropertyDescriptor& p : properties_of_kind(o.kind)) o.values.push_back(initial_value(p));
    // This replaces the descriptor's initial value with the real container. A kind without PARENT
    // keeps its container only in `parent`, where parent_of looks as a fallback.
    if (auto parent = find_property(o.kind, "PARENT"))
      o.values[parent->index] = d.parent ? ObjRef::plain(*d.parent) : ObjRef::none();
    o.loaded = o.kind == ControlKind::ScreenObject;
    objects.push_back(std::move(o));
  }
}

std::vector<ObjRef> FormsState::all_objects() const {
  std::vector<ObjRef> out;
  out.reserve(objects.size() + elements.size());
  for (std::size_t i = 0; i < objects.size(); ++i) out.push_back(ObjRef::plain(static_cast<std::uint16_t>(i)));
  for (const auto& [key, unused] : elements) out.push_back(ObjRef::element_of(key.first, key.second));
  return out;
}

// Element 0 has no entry in the map, since load_element refuses it: it is the record in `objects`.
// Element 3 of object 4 is looked up under {4, 3}, while element 0 of object 4 gives objects[4].
const FormObject* FormsState::find(const ObjRef& ref) const {
  if (names_element(ref)) {
    auto it = elements.find({ref.object, ref.element});
    return it == elements.end() ? nullptr : &it->second;
  }
  if (ref.is_none() || ref.object >= objects.size()) return nullptr;
  return &objects[ref.object];
}

FormObject* FormsState::find(const ObjRef& ref) {
  // The cast is sound because this overload runs on a non-const state, so the record found is not
  // const either.
  return const_cast<FormObject*>(static_cast<const FormsState*>(this)->find(ref));
}

// The pointer leads into `objects` or the element map. Loading further elements leaves it valid,
// as map insertions move nothing, but unloading the element it names ends its life.
Result<FormObject*, RuntimeError> FormsState::object_record(const ObjRef& ref) {
  if (FormObject* o = find(ref)) return o;
  return Err(names_element(ref) ? kElementMissing : kBadObject);
}

bool FormsState::is_loaded(const ObjRef& ref) const {
  if (names_element(ref)) return elements.count({ref.object, ref.element}) != 0;
  return ref.object < objects.size() && objects[ref.object].loaded;
}

Result<void, RuntimeError> FormsState::ensure_loaded(std::uint16_t object) {
  if (object >= objects.size()) return Err(kBadObject);
  FormObject& o = objects[object];
  if (o.loaded) return {};
  // Once the mark is set, later calls return early, so repeated accesses do not queue a second
  // LOAD.
  o.loaded = true;
  if (o.kind == ControlKind::Form) queue_event(ObjRef::plain(object), "LOAD");
  changed = true;
  return {};
}

// A missing element is an error and is not loaded on demand, unlike a plain object. Element 0
// comes back as a plain reference, the form in which the list items are keyed.
Result<ObjRef, RuntimeError> FormsState::require_object(const ObjRef& ref) {
  if (names_element(ref)) {
    if (!elements.count({ref.object, ref.element})) return Err(kElementMissing);
    return ref;
  }
  if (auto r = ensure_loaded(ref.object); !r) return Err(r.error());
  return ObjRef::plain(ref.object);
}

std::optional<ObjRef> FormsState::parent_of(const ObjRef& ref) const {
  const FormObject* o = find(ref);
  if (!o) return std::nullopt;
  // Where the kind has PARENT, the property alone decides: none ends the chain, without a look at
  // the definition's parent.
  if (auto p = find_property(o->kind, "PARENT")) {
    const auto* parent = std::get_if<ObjRef>(&o->values[p->index]);
    if (!parent || parent->is_none()) return std::nullopt;
    return map_key(*parent);
  }
  if (o->parent) return ObjRef::plain(*o->parent);
  return std::nullopt;
}

std::optional<std::uint16_t> FormsState::form_of(const ObjRef& ref) const {
  // Every step visits a record; a chain longer than the number of records has a cycle.
  const std::size_t limit = objects.size() + elements.size();
  std::optional<ObjRef> at = ref;
  // put_property stores PARENT unchecked, so two containers may name each other, and without the
  // limit the walk would not end. With 3 records it makes at most 4 visits and then reports no
  // form.
  for (std::size_t steps = 0; at && steps <= limit; ++steps) {
    const FormObject* o = find(*at);
    if (!o) return std::nullopt;
    if (o->kind == ControlKind::Form) return at->object;
    at = parent_of(*at);
  }
  return std::nullopt;
}

Result<void, RuntimeError> FormsState::load_element(std::uint16_t object, std::int32_t element) {
  if (object >= objects.size()) return Err(kBadObject);
  const FormObject& design = objects[object];
  if (!design.is_control_array) return Err(kNotAnArray);
  if (element == 0 || elements.count({object, element})) return Err(kAlreadyLoaded);
  // The copy takes the values as they stand now, including changes made through element 0 since
  // the start. List items live outside the record and are not copied.
  FormObject copy = design;
  copy.element_index = element;
  copy.loaded = true;
  copy.shown = false;
  copy.design_time = false;
  // VISIBLE and `shown` must agree for a control. put_property keeps them in step, but this path
  // bypasses it and therefore sets both by hand.
  copy.set_visible_value(false);
  elements.emplace(std::make_pair(object, element), std::move(copy));
  timers_changed();
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::unload_element(std::uint16_t object, std::int32_t element) {
  if (object >= objects.size()) return Err(kBadObject);
  if (!objects[object].is_control_array) return Err(kNotAnArray);
  if (element == 0) return Err(kDesignTime);
  const auto it = elements.find({object, element});
  if (it == elements.end()) return Err(kElementMissing);
  if (it->second.design_time) return Err(kDesignTime);
  // The reference is built before the erase because the clean-up below still needs it, while the
  // iterator is no longer usable by then.
  const ObjRef ref = ObjRef::element_of(object, element);
  elements.erase(it);
  timers_changed();
  // Other references to the element (focus, press and drag records) find it missing later.
  if (open_drop_down == ref) open_drop_down = ObjRef::none();
  // These maps are keyed by reference, not by record. A leftover entry would pass to the next
  // element loaded under the same number, which would start with the old interval or the old
  // items.
  running_timers.erase(ref);
  list_items.erase(ref);
  changed = true;
  return {};
}

// The pointer addresses the stored value itself, not a copy, so it must not be kept across an
// unload of the element.
const PropertyValue* FormsState::property_slot(const ObjRef& ref, std::string_view name) const {
  const FormObject* o = find(ref);
  if (!o) return nullptr;
  auto p = find_property(o->kind, name);
  return p ? &o->values[p->index] : nullptr;
}

std::optional<std::int32_t> FormsState::int_property(const ObjRef& ref, std::string_view name) const {
  const PropertyValue* v = property_slot(ref, name);
  if (!v || !std::holds_alternative<std::int32_t>(*v)) return std::nullopt;
  return std::get<std::int32_t>(*v);
}

bool FormsState::bool_property(const ObjRef& ref, std::string_view name) const {
  const PropertyValue* v = property_slot(ref, name);
  return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

std::string FormsState::text_property(const ObjRef& ref, std::string_view name) const {
  const PropertyValue* v = property_slot(ref, name);
  if (!v || !std::holds_alternative<std::string>(*v)) return {};
  return std::get<std::string>(*v);
}

Result<void, RuntimeError> FormsState::put_property(const ObjRef& ref, std::uint16_t index, PropertyValue value) {
  auto record = object_record(ref);
  if (!record) return Err(record.error());
  FormObject& o = **record;
  if (index >= o.values.size()) return Err(kNoProperty);
  const std::string_view name = properties_of_kind(o.kind)[index].name;
  // A form's `shown` follows only SHOW, HIDE and UNLOAD.
  if (name == "VISIBLE" && o.kind != ControlKind::Form) o.shown = is_true(value);
  // PARENT counts for any kind, since moving a container can put the timers inside it on another
  // form. The call only marks the timer view stale, so it may come before the store.
  if (o.kind == ControlKind::Timer || name == "PARENT") timers_changed();
  o.values[index] = std::move(value);
  // `value` has been moved from by now, so the test reads the slot.
  if (name == "SORTED" && is_true(o.values[index])) {
    if (auto sorted = sort_list_items(ref); !sorted) return sorted;
  }
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::set_property_by_name(std::uint16_t object, std::string_view name,
                                                           PropertyValue value) {
  if (object >= objects.size()) return Err(kBadObject);
  const auto entry = find_property(objects[object].kind, name);
  if (!entry) return Err(kNotApplicable);
  return put_property(ObjRef::plain(object), entry->index, std::move(value));
}

// Each item is paired with its old position, so the selected one can be found again after the
// sort. With items b, a, C and LISTINDEX 0, the keys sort to A(1), B(0), C(2); old position 0 is
// met at position 1, and LISTINDEX becomes 1.
Result<void, RuntimeError> FormsState::sort_list_items(const ObjRef& ref) {
  auto record = object_record(ref);
  if (!record) return Err(record.error());
  FormObject& o = **record;
  const auto list_index = find_property(o.kind, "LISTINDEX");
  std::int32_t noted = -1;
  if (list_index) {
    if (const auto* n = std::get_if<std::int32_t>(&o.values[list_index->index])) noted = *n;
  }
  auto it = list_items.find(map_key(ref));
  if (it == list_items.end()) return {};
  std::vector<std::string>& items = it->second;
  std::vector<std::pair<std::string, std::size_t>> keyed;  // (upper-case key, old position)
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(upper_key(items[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(items.size());
  // Stays -1 when nothing was selected or the noted index lies beyond the items, so LISTINDEX
  // never points at an unrelated item.
  std::int32_t moved_to = -1;
  for (std::size_t pos = 0; pos < keyed.size(); ++pos) {
    if (noted >= 0 && keyed[pos].second == static_cast<std::size_t>(noted)) moved_to = static_cast<std::int32_t>(pos);
    sorted.push_back(std::move(items[keyed[pos].second]));
  }
  items = std::move(sorted);
  // Written straight into the slot, so the move of the index queues no event.
  if (list_index) o.values[list_index->index] = moved_to;
  return {};
}

// The counters follow entries, not copies: add_to_back leaves them alone, and take lowers them
// only when a whole entry goes.
void EventQueue::push_back(FormEvent event) {
  if (event.name == "LOAD") ++loads_;
  if (event.name == "PAINT") ++paints_[event.target];
  events_.push_back(std::move(event));
}

void EventQueue::forget(const FormEvent& entry) {
  if (entry.name == "LOAD") --loads_;
  if (entry.name == "PAINT") {
    const auto it = paints_.find(entry.target);
    // The key must go at zero, because paint_waits tests only its presence. A zero left behind
    // would suppress later PAINT events for the target.
    if (it != paints_.end() && --it->second == 0) paints_.erase(it);
  }
}

FormEvent EventQueue::take(std::size_t i) {
  KQ_CHECK(i < events_.size(), "Ereignis außerhalb der Warteschlange");
  FormEvent& e = events_[i];
  // An entry of 3 stays in place with 2, and the caller gets a copy that stands for one event.
  if (e.count > 1) {
    --e.count;
    return FormEvent{e.name, e.arguments, e.target, 1};
  }
  // Must precede the move, which may empty the name and target that the counters are looked up by.
  forget(e);
  FormEvent taken = std::move(e);
  events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
  return taken;
}

void EventQueue::clear() {
  events_.clear();
  loads_ = 0;
  paints_.clear();
}

void FormsState::queue_event(const ObjRef& target, std::string_view name, std::vector<PropertyValue> arguments) {
  // Resolved before the PAINT test, so that a plain reference to a control array and its element 0
  // share one waiting PAINT.
  const ObjRef t = event_target(target);
  if (name == "PAINT" && arguments.empty() && events.paint_waits(t)) return;
  events.push_back(FormEvent{std::string(name), std::move(arguments), t, 1});
}

void FormsState::queue_events(const ObjRef& target, std::string_view name, std::uint64_t count) {
  // An entry with count 0 would still be handed out by take as an event.
  if (count == 0) return;
  const ObjRef t = event_target(target);
  if (!events.empty()) {
    const FormEvent& last = events.back();
    // Only the last entry is a candidate, which keeps the order against other events: 2 and then 3
    // equal events become one entry of 5, but not with another event between them. If the sum
    // could overflow, a new entry is started.
    if (last.target == t && last.name == name && last.arguments.empty() && last.count < UINT64_MAX - count) {
      events.add_to_back(count);
      return;
    }
  }
  events.push_back(FormEvent{std::string(name), {}, t, count});
}

FormEvent FormsState::take_event(std::size_t i) { return events.take(i); }

std::uint64_t FormsState::queued_events() const {
  std::uint64_t n = 0;
  for (const FormEvent& e : events) n += e.count;
  return n;
}

ObjRef FormsState::event_target(const ObjRef& target) const {
  if (target.kind == ObjRefKind::Plain && target.object < objects.size() && objects[target.object].is_control_array)
    return ObjRef::element_of(target.object, 0);
  return target;
}

void push_definition(std::vector<ObjectDefinition>& definitions, std::string_view name, ControlKind kind,
                     std::optional<std::string_view> form_name) {
  ObjectDefinition d;
  d.name = upper_key(name);
  if (form_name) {
    d.form_name = upper_key(*form_name);
    // The search runs from the back, so the latest form of that name wins. The form must be pushed
    // before its controls, or they get no parent; in the message box "Dialog" has index 0, and the
    // label and buttons receive parent 0.
    for (std::size_t i = definitions.size(); i-- > 0;) {
      if (kqruntime::equal_ascii_nocase(definitions[i].name, *form_name)) {
        d.parent = static_cast<std::uint16_t>(i);
        break;
      }
    }
  }
  d.kind = static_cast<std::uint8_t>(kind);
  definitions.push_back(std::move(d));
}

}  // namespace kqui
