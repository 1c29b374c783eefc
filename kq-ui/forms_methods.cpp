// Control methods, the item lists of combo boxes and list boxes, printed text, and the end of a drag.
#include <algorithm>
#include <limits>

#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using kqbase::Err;
using K = ControlKind;

namespace {

// The lines of a text: split after every LF, each without its LF and a CR before it; a last piece
// without LF counts when it is not empty.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
  // "b", "\n\n" gives two empty lines, and an empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Caps the count at 2147483647 before the cast, which could otherwise turn a larger one negative.
std::int32_t clamp_count(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Names are matched exactly, in upper case. Success without a value is an empty optional; just
// TEXTWIDTH and TEXTHEIGHT return one.
Result<std::optional<PropertyValue>, RuntimeError> FormsState::call_method(const ObjRef& ref, std::string_view name,
                                                                         std::vector<PropertyValue> args) {
  using Out = std::optional<PropertyValue>;
  auto resolved = require_object(ref);
  if (!resolved) return Err(resolved.error());
  const ObjRef target = *resolved;
  const K kind = find(target)->kind;
  const auto arg = [&](std::size_t i) -> const PropertyValue* { return i < args.size() ? &args[i] : nullptr; };
  // A missing argument and one of another type look the same here; methods that need the number
  // turn both into kTypeMismatch.
  const auto int_arg = [&](std::size_t i) -> std::optional<std::int32_t> {
    const PropertyValue* a = arg(i);
    if (!a || !std::holds_alternative<std::int32_t>(*a)) return std::nullopt;
    return std::get<std::int32_t>(*a);
  };

  if (name == "CLS") {
    printed_text.erase(target);
    changed = true;
    return Out{};
  }
  if (name == "DRAG") {
    const auto action = int_arg(0);
    if (!action) return Err(kTypeMismatch);
    // 0 drops the drag without an event, 1 starts it with this object as the source, and 2 ends it
    // over the target that the last mouse move recorded, not over this object.
    switch (*action) {
      case 0: drag_source = drag_target = ObjRef::none(); break;
      case 1: drag_source = target; break;
      case 2: finish_drag(std::nullopt); break;
      default: return Err(kIllegalCall);
    }
    return Out{};
  }
  if (name == "MOVE") {
    static constexpr std::string_view kPlaces[] = {"LEFT", "TOP", "WIDTH", "HEIGHT"};
    // The places are assigned one by one, so an error in the third argument leaves LEFT and TOP
    // already changed. Arguments after the fourth are ignored.
    for (std::size_t i = 0; i < args.size() && i < std::size(kPlaces); ++i) {
      const auto v = int_arg(i);
      if (!v) return Err(kTypeMismatch);
      const auto entry = find_property(kind, kPlaces[i]);
      if (!entry) return Err(kNotApplicable);
      if (auto r = set_property(target, entry->index, *v); !r) return Err(r.error());
    }
    return Out{};
  }
  if (name == "PRINT") {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line += ' ';
      line += property_to_text(args[i]);
    }
    // Each call adds one entry, also without arguments, when the entry is empty.
    printed_text[target].push_back(std::move(line));
    changed = true;
    return Out{};
  }
  if (name == "REFRESH") {
    if (kind == K::Form || kind == K::PictureBox) queue_event(target, "PAINT");
    changed = true;
    return Out{};
  }
  if (name == "ADDITEM") {
    const std::string text = arg(0) ? property_to_text(*arg(0)) : std::string();
    if (auto r = add_item(target, text, int_arg(1)); !r) return Err(r.error());
    return Out{};
  }
  if (name == "REMOVEITEM") {
    const auto index = int_arg(0);
    if (!index) return Err(kTypeMismatch);
    if (auto r = remove_item(target, *index); !r) return Err(r.error());
    return Out{};
  }
  if (name == "SETFOCUS") {
    if (!set_focus(target)) return Err(kIllegalCall);
    return Out{};
  }
  if (name == "TEXTWIDTH" || name == "TEXTHEIGHT") {
    const std::string text = arg(0) ? property_to_text(*arg(0)) : std::string();
    const auto lines = text_lines(text);
    // An empty text has no lines but still gets height 1, while its width is 0. "ab\r\ncde" gives
    // height 2 and width 3.
    if (name == "TEXTHEIGHT") return Out{PropertyValue(std::max<std::int32_t>(clamp_count(lines.size()), 1))};
    std::size_t widest = 0;
    for (std::string_view line : lines) widest = std::max(widest, kqruntime::count_chars(line));
    return Out{PropertyValue(clamp_count(widest))};
  }
  return Err(kUnavailable);
}

Result<void, RuntimeError> FormsState::add_item(const ObjRef& ref, std::string_view text,
                                                std::optional<std::int32_t> index) {
  auto record = object_record(ref);
  if (!record) return Err(record.error());
  if ((*record)->kind != K::ComboBox && (*record)->kind != K::ItemList) return Err(kNotApplicable);
  const ObjRef key = map_key(ref);
  const std::int32_t selected = int_property(key, "LISTINDEX").value_or(-1);
  const bool sorted = bool_property(key, "SORTED");
  const std::vector<std::string>* existing = items_of(key);
  const std::size_t count = existing ? existing->size() : 0;
  // An index equal to the count is allowed and appends. A sorted list ignores the index, even one
  // out of range. The test stands before list_items[key] below, which would create an empty list
  // for a refused item.
  if (!sorted && index && (*index < 0 || static_cast<std::size_t>(*index) > count)) return Err(kIllegalCall);
  std::vector<std::string>& items = list_items[key];
  std::size_t at = items.size();
  if (sorted) {
    // After every item that sorts equal to the new one.
    const std::string new_key = upper_key(text);
    // The binary search needs the items to be in upper_key order already. Adding "B" to {"A", "B",
    // "B", "C"} gives position 3.
    at = static_cast<std::size_t>(
        std::partition_point(items.begin(), items.end(), [&](const std::string& s) { return upper_key(s) <= new_key; }) -
        items.begin());
  } else if (index) {
    at = static_cast<std::size_t>(*index);
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::string(text));
  // Keeps the selection on the same item: with item 2 selected, an insert at 1 or 2 moves
  // LISTINDEX to 3, an insert at 3 leaves it. The item is in the list by now, so an error from
  // set_property does not take it back.
  if (selected >= 0 && static_cast<std::size_t>(selected) >= at) {
    const auto list_index = find_property((*record)->kind, "LISTINDEX")->index;
    if (auto r = set_property(key, list_index, selected + 1); !r) return r;
  }
  changed = true;
  return {};
}

Result<void, RuntimeError> FormsState::remove_item(const ObjRef& ref, std::int32_t index) {
  const ObjRef key = map_key(ref);
  auto it = list_items.find(key);
  // This also covers a list emptied by earlier removals, since index 0 is then not below the size.
  if (it == list_items.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.size())
    return Err(kIllegalCall);
  it->second.erase(it->second.begin() + index);
  const std::int32_t selected = int_property(key, "LISTINDEX").value_or(-1);
  // Removing item 2 turns a selected 2 into -1 and a selected 4 into 3; a selected 1 stays, and so
  // does -1, as index is not negative here.
  if (selected >= index) {
    auto record = object_record(key);
    if (!record) return Err(record.error());
    const auto list_index = find_property((*record)->kind, "LISTINDEX");
    if (list_index) {
      if (auto r = set_property(key, list_index->index, selected == index ? -1 : selected - 1); !r) return r;
    }
  }
  changed = true;
  return {};
}

// Looks the reference up as given, so callers pass it through map_key first. Null means that no
// list was created; a list whose items were all removed gives an empty vector instead.
const std::vector<std::string>* FormsState::items_of(const ObjRef& ref) const {
  const auto it = list_items.find(ref);
  return it == list_items.end() ? nullptr : &it->second;
}

// Ends the drag and clears the source even when nothing is dropped: DRAGDROP needs a target as
// well. Without a position, as from DRAG 2, the event carries 0 and 0.
void FormsState::finish_drag(std::optional<std::pair<float, float>> position) {
  const ObjRef source = drag_source;
  drag_source = ObjRef::none();
  if (source.is_none()) return;
  const ObjRef target = drag_target;
  drag_target = ObjRef::none();
  if (target.is_none()) return;
  const auto [x, y] = position.value_or(std::pair<float, float>{0.0f, 0.0f});
  queue_event(target, "DRAGDROP", {source, x, y});
}

}  // namespace kqui
