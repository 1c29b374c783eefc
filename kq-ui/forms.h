// The forms state of one run: objects, control-array elements, events, timers and the screen-size record.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/objref.h"
#include "kq-runtime/value.h"
#include "kq-ui/catalogue.h"
#include "kq-ui/definitions.h"

namespace kqruntime {
struct RuntimeContext;
class Host;
}

namespace kqui {

using kqruntime::ObjRef;
using kqbase::Result;
using kqruntime::RuntimeError;

// One form or control, or one control-array element.
struct FormObject {
  std::string name;
  std::optional<std::string> form_name;
  std::optional<std::uint16_t> parent;
  bool is_control_array = false;
  ControlKind kind = ControlKind::Form;
  std::vector<PropertyValue> values;  // one per property of the kind
  std::optional<std::int32_t> element_index;
  bool loaded = false;
  bool shown = false;
  bool design_time = true;

  // Stores the Boolean into VISIBLE and nothing else: no event, no `shown` change, no redraw mark.
  // Nothing when the kind has no VISIBLE.
  void set_visible_value(bool visible);
};

// A queued form event.
struct FormEvent {
  std::string name;
  std::vector<PropertyValue> arguments;
  ObjRef target;
};

struct AutoRepeat {
  std::optional<ObjRef> target;
  std::int32_t step = 0;
  bool started = false;
  std::uint64_t last = 0;
};

class FormsState {
 public:
  FormsState(std::vector<ObjectDefinition> definitions, std::uint64_t columns, std::uint64_t rows);

  // Every definition's object by index (plain), then every loaded control-array element.
  std::vector<ObjRef> all_objects() const;
  // A Timer control whose ENABLED is true, INTERVAL above 0, and whose form is visible.
  bool timer_active(const ObjRef& ref) const;
  // The earliest host time at which a running timer or the pending auto-repeat step is due.
  std::optional<std::uint64_t> next_timer_due() const;
  // Draws the shown forms into the text screen when a redraw is due; returns at once otherwise.
  void render(kqruntime::RuntimeContext& ctx);

  bool menu_open() const { return !menu_stack.empty(); }
  // Forms input: one key or mouse event for the top modal or the active form, and one auto-repeat
  // step. They act only while a form is active or an arrow is held.
  void handle_key(std::string_view text, std::uint8_t modifiers);
  void handle_mouse(std::uint64_t row, std::uint64_t column, std::uint8_t buttons, std::uint8_t modifiers,
                    std::uint8_t kind, std::uint64_t time);
  void step_value(const ObjRef& target, std::int32_t step);
  // A button press waits for its release.
  bool pressed_pending() const { return false; }
  const FormObject* find(const ObjRef& ref) const;
  FormObject* find(const ObjRef& ref);
  std::optional<std::int32_t> integer_property(const ObjRef& ref, std::string_view name) const;
  std::optional<bool> boolean_property(const ObjRef& ref, std::string_view name) const;

  // The container: PARENT when the kind has one (element 0 given as plain, none as none), else the
  // definition's parent. None for a missing object.
  std::optional<ObjRef> parent_of(const ObjRef& ref) const;
  // The form the object belongs to: itself for a form, else the first form up the parent chain.
  std::optional<std::uint16_t> form_of(const ObjRef& ref) const;

  // Loads an object: 420 beyond the objects. The first load of a form queues its LOAD event.
  Result<void, RuntimeError> ensure_loaded(std::uint16_t object);
  // LOAD of a control-array element as a copy of the design-time record, hidden and not design-time:
  // 420 bad index, 343 not a control array, 360 element 0 or already loaded.
  Result<void, RuntimeError> load_element(std::uint16_t object, std::int32_t element);
  // Stores a value without range or type checks. VISIBLE of a control sets `shown`; SORTED True
  // sorts the list items. 340 missing element, 420 bad index, 422 property index out of range.
  Result<void, RuntimeError> put_property(const ObjRef& ref, std::uint16_t index, PropertyValue value);
  // Sorts the list items by their Unicode upper-case form, stably, and keeps LISTINDEX on its item.
  Result<void, RuntimeError> sort_list_items(const ObjRef& ref);
  // Appends an event; a plain reference to a control array becomes its element 0.
  void queue_event(const ObjRef& target, std::string_view name, std::vector<PropertyValue> arguments = {});

  // SHOW: loads, shows, raises and activates the form and queues its events (LOAD on the first load,
  // LOSTFOCUS, GOTFOCUS, PAINT). The result tells whether it was shown modally. Errors 420, 421, 400,
  // 403, 401; a failure after the load leaves the form loaded.
  Result<bool, RuntimeError> show_form(std::uint16_t form, bool modal);
  // HIDE: hidden but loaded, out of the z-order and off the modal stack, focus and activation moved,
  // its timers stopped. Errors 402 (modal but not topmost), 420.
  Result<void, RuntimeError> hide_form(std::uint16_t form);
  // Removes the schedule entry of every timer of the form.
  void stop_form_timers(std::uint16_t form);

  // An element reference with a non-zero element names a loaded element; anything else the object.
  bool is_loaded(const ObjRef& ref) const;
  // Makes an object usable before a property or method access: a plain object (or element 0) is
  // loaded (420); an element must exist (340). The result is the normalised reference.
  Result<ObjRef, RuntimeError> require_object(const ObjRef& ref);
  // The value of a property, computed for the list texts, SELTEXT, LISTCOUNT, SCALEWIDTH,
  // SCALEHEIGHT and the screen object's values. Errors 340, 420, 422.
  Result<PropertyValue, RuntimeError> get_property(const ObjRef& ref, std::uint16_t index);
  // The checked assignment: 422, 383, 13, 5 before anything is stored, then the property's own
  // rules and events.
  Result<void, RuntimeError> set_property(const ObjRef& ref, std::uint16_t index, PropertyValue value);
  // Item i of LIST, or entry i of an integer-list property.
  Result<PropertyValue, RuntimeError> get_indexed_property(const ObjRef& ref, std::uint16_t index, std::int32_t item);
  Result<void, RuntimeError> set_indexed_property(const ObjRef& ref, std::uint16_t index, std::int32_t item,
                                                  std::int32_t value);
  // Sets VALUE 0 on every other option button with the same container.
  Result<void, RuntimeError> clear_option_group(const ObjRef& button);
  // UNLOAD of a control-array element: 420, 343, 362 (element 0 or created from the image), 340.
  Result<void, RuntimeError> unload_element(std::uint16_t object, std::int32_t element);
  // Starts every active timer without a schedule entry at the host's elapsed milliseconds.
  void rearm_timers(kqruntime::Host& host);
  // A control method by name; the result value of TEXTWIDTH and TEXTHEIGHT.
  Result<std::optional<PropertyValue>, RuntimeError> call_method(const ObjRef& ref, std::string_view name,
                                                               std::span<const PropertyValue> args);

  std::vector<ObjectDefinition> definitions;
  std::vector<FormObject> objects;
  std::map<std::pair<std::uint16_t, std::int32_t>, FormObject> elements;
  std::deque<FormEvent> events;
  std::vector<std::uint16_t> modal_stack;
  std::vector<std::uint16_t> z_order;
  std::vector<ObjRef> menu_stack;
  std::map<ObjRef, std::vector<std::string>> list_items;  // keyed by plain or non-zero element refs
  std::map<ObjRef, std::uint64_t> running_timers;
  AutoRepeat repeat;
  ObjRef focus = ObjRef::none();
  std::optional<std::uint16_t> active_form;
  ObjRef open_drop_down = ObjRef::none();
  std::uint64_t columns = 80;
  std::uint64_t rows = 25;
  bool showing = true;
  bool changed = true;
};

// Sorts due timers by upper-cased object name (bytes; a prefix first), then element index, stably.
void sort_timer_refs(const FormsState& forms, std::vector<ObjRef>& refs);

// A forms value as a BASIC value: Integer gives Int from its low 16 bits, Boolean Int -1 or 0,
// an object reference Object (none gives Empty), an integer list Empty.
kqruntime::Value property_to_value(const PropertyValue& value);

// A BASIC value as the value of a property by its declared type: 420, 422, 13.
Result<PropertyValue, RuntimeError> property_from_value(const FormsState& forms, std::uint16_t object,
                                                        std::uint16_t index, const kqruntime::Value& v);
// A BASIC value as a forms value by its own kind: Int and Lng Integer, Sng Single, Str String, Object
// an object reference; anything else 13.
Result<PropertyValue, RuntimeError> property_from_value_plain(const kqruntime::Value& v);
Result<std::vector<PropertyValue>, RuntimeError> method_args_to_property_values(std::span<const kqruntime::Value> v);

// Sets the schedule entry of a timer to the time, inserting or overwriting it.
void timer_schedule_insert(std::map<ObjRef, std::uint64_t>& schedule, const ObjRef& timer, std::uint64_t start);

}  // namespace kqui
