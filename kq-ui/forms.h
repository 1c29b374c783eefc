// The forms state of one run: objects and control-array elements, the event queue, the modal stack,
// the z-order, activation and focus, property reads and assignments, control methods, list items
// and printed text, Timer controls, the file lists, the containment queries, and keyboard and mouse
// input with text editing and menus.
//
// Every operation runs on the interpreter's thread and never runs BASIC code: it changes the state
// and queues events, which the interpreter dispatches. A failing operation returns a BASIC error
// code and changes nothing, except where its comment says otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/alarm.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/host.h"
#include "kq-runtime/objref.h"
#include "kq-runtime/value.h"
#include "kq-ui/catalogue.h"
#include "kq-ui/definitions.h"

namespace kqruntime {
struct RuntimeContext;
class Host;
class TextScreen;
}  // namespace kqruntime

namespace kqui {

using kqbase::Result;
using kqruntime::ObjRef;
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
  bool shown = false;  // a form: shown; a control: follows VISIBLE
  bool design_time = true;

  // Stores the Boolean into VISIBLE and nothing else: no event, no `shown` change, no redraw mark.
  // Nothing when the kind has no VISIBLE.
  void set_visible_value(bool visible);
};

// A queued form event. One entry may stand for several identical events queued one after the
// other (`count`, a timer's catch-up); the dispatch takes them one at a time.
struct FormEvent {
  std::string name;  // upper case
  std::vector<PropertyValue> arguments;
  ObjRef target;
  std::uint64_t count = 1;
};

// The queued form events, oldest first. Besides the entries it keeps the number of LOAD entries and
// the PAINT entries per target, so that a load-only dispatch with no LOAD queued and the test for a
// waiting PAINT need not walk the queue.
class EventQueue {
 public:
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }
  const FormEvent& operator[](std::size_t i) const { return events_[i]; }
  const FormEvent& front() const { return events_.front(); }
  const FormEvent& back() const { return events_.back(); }
  std::deque<FormEvent>::const_iterator begin() const { return events_.begin(); }
  std::deque<FormEvent>::const_iterator end() const { return events_.end(); }

  void push_back(FormEvent event);
  // Adds copies to the last entry, which the caller found identical.
  void add_to_back(std::uint64_t count) { events_.back().count += count; }
  // Removes one event at position i (one copy of a counted entry) and returns it.
  FormEvent take(std::size_t i);
  void clear();

  std::size_t loads() const { return loads_; }
  bool paint_waits(const ObjRef& target) const { return paints_.count(target) != 0; }

 private:
  void forget(const FormEvent& entry);

  std::deque<FormEvent> events_;
  std::size_t loads_ = 0;                      // entries named LOAD
  std::map<ObjRef, std::size_t> paints_;       // entries named PAINT, by target
};

// The schedule of the running timers: each one's start of its current interval. Every change
// counts in `version`, so that what is derived from the schedule (the next due time) knows when it
// must be worked out again.
class TimerSchedule {
 public:
  using Map = std::map<ObjRef, std::uint64_t>;
  std::uint64_t& operator[](const ObjRef& timer) {
    ++version_;
    return entries_[timer];
  }
  std::size_t erase(const ObjRef& timer) {
    const std::size_t n = entries_.erase(timer);
    version_ += n;
    return n;
  }
  void clear() {
    entries_.clear();
    ++version_;
  }
  const std::uint64_t& at(const ObjRef& timer) const { return entries_.at(timer); }
  std::size_t count(const ObjRef& timer) const { return entries_.count(timer); }
  Map::const_iterator find(const ObjRef& timer) const { return entries_.find(timer); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::uint64_t version() const { return version_; }

 private:
  Map entries_;
  std::uint64_t version_ = 0;
};

// The spin control's auto-repeat while an arrow is held.
struct AutoRepeat {
  std::optional<ObjRef> target;
  std::int32_t step = 0;
  bool started = false;
  std::uint64_t last = 0;  // host time of the last step
};

// Where a timer pass runs: at a statement (as often as statements run), or anywhere else (a wait,
// DOEVENTS, the forms loop).
enum class TimerPass : std::uint8_t { Statement, Wait };

// The last click, for double-click detection.
struct LastClick {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  ObjRef target;
  std::uint8_t button = 0;
  std::uint64_t time = 0;
};

// A screen rectangle in cells; column and row 0-based.
struct ScreenRect {
  std::int64_t column = 0;
  std::int64_t row = 0;
  std::int64_t width = 1;
  std::int64_t height = 1;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

class FormsState {
 public:
  FormsState(std::vector<ObjectDefinition> definitions, std::uint64_t columns, std::uint64_t rows);

  // ---- objects (forms.cpp) ----

  // Every definition's object by index (plain), then every loaded control-array element in map order.
  std::vector<ObjRef> all_objects() const;
  // Calls f with each reference of all_objects, in its order, without building the list.
  template <class F>
  void for_each_object(F&& f) const {
    for (std::size_t i = 0; i < objects.size(); ++i) f(ObjRef::plain(static_cast<std::uint16_t>(i)));
    for (const auto& entry : elements) f(ObjRef::element_of(entry.first.first, entry.first.second));
  }
  // The record a reference names without loading anything: an element reference with a non-zero
  // element through the element map, anything else by index. Null when it does not resolve.
  const FormObject* find(const ObjRef& ref) const;
  FormObject* find(const ObjRef& ref);
  // The record for writing: 340 for a missing element, 420 for an index beyond the objects.
  Result<FormObject*, RuntimeError> object_record(const ObjRef& ref);
  // An element reference with a non-zero element names a loaded element; anything else the object.
  bool is_loaded(const ObjRef& ref) const;
  // Loads an object: 420 beyond the objects. The first load of a form queues its LOAD event.
  Result<void, RuntimeError> ensure_loaded(std::uint16_t object);
  // Makes an object usable before a property or method access: a plain object (or element 0) is
  // loaded (420); an element must exist (340). The result is the normalised reference: an element
  // reference keeps its element, everything else is plain.
  Result<ObjRef, RuntimeError> require_object(const ObjRef& ref);
  // The container: PARENT when the kind has one (element 0 given as plain, none as none), else the
  // definition's parent. None for a missing object.
  std::optional<ObjRef> parent_of(const ObjRef& ref) const;
  // The form the object belongs to: itself for a form, else the first form up the container chain.
  std::optional<std::uint16_t> form_of(const ObjRef& ref) const;
  // LOAD of a control-array element as a copy of the design-time record, hidden and not design-time:
  // 420 bad index, 343 not a control array, 360 element 0 or already loaded.
  Result<void, RuntimeError> load_element(std::uint16_t object, std::int32_t element);
  // UNLOAD of a control-array element: 420, 343, 362 (element 0 or created from the image), 340.
  Result<void, RuntimeError> unload_element(std::uint16_t object, std::int32_t element);

  // Typed readers: the stored value of the named property, without loading anything; the fallback
  // (none, none, false, empty) when the reference does not resolve, the kind has no such property
  // or the value has another type.
  const PropertyValue* property_slot(const ObjRef& ref, std::string_view name) const;
  std::optional<std::int32_t> int_property(const ObjRef& ref, std::string_view name) const;
  bool bool_property(const ObjRef& ref, std::string_view name) const;
  std::string text_property(const ObjRef& ref, std::string_view name) const;

  // Stores a value without range or type checks. VISIBLE of a control sets `shown`; SORTED True
  // sorts the list items. 340 missing element, 420 bad index, 422 property index out of range.
  Result<void, RuntimeError> put_property(const ObjRef& ref, std::uint16_t index, PropertyValue value);
  // put_property by name on the plain object; 421 for a name the kind does not have.
  Result<void, RuntimeError> set_property_by_name(std::uint16_t object, std::string_view name, PropertyValue value);
  // Sorts the list items by their Unicode upper-case form, stably, and keeps LISTINDEX on its item.
  Result<void, RuntimeError> sort_list_items(const ObjRef& ref);

  // The target an event is queued on: a plain reference to a control array becomes its element 0.
  ObjRef event_target(const ObjRef& target) const;
  // Appends an event on `event_target`. A PAINT already waiting for the target stands for the new
  // one, so that a form shown again and again keeps one PAINT queued.
  void queue_event(const ObjRef& target, std::string_view name, std::vector<PropertyValue> arguments = {});
  // Appends `count` identical argument-less events, in one entry when the last one is the same.
  void queue_events(const ObjRef& target, std::string_view name, std::uint64_t count);
  // Removes one event at queue position i (one copy of a counted entry) and returns it.
  FormEvent take_event(std::size_t i);
  // The number of events queued, counting every copy.
  std::uint64_t queued_events() const;

  // ---- lifecycle, activation and focus (forms_lifecycle.cpp) ----

  // SHOW: loads, shows, raises and activates the form and queues its events (LOAD on the first load,
  // LOSTFOCUS, GOTFOCUS, PAINT). The result tells whether it was shown modally. Errors 420, 421, 400,
  // 403, 401; a failure after the load leaves the form loaded.
  Result<bool, RuntimeError> show_form(std::uint16_t form, bool modal);
  // HIDE: hidden but loaded, out of the z-order and off the modal stack, focus and activation moved,
  // its timers stopped. Errors 402 (modal but not topmost), 420.
  Result<void, RuntimeError> hide_form(std::uint16_t form);
  // Completes an UNLOAD after the UNLOAD procedure returned (or at once without one): nothing when
  // cancel is not 0; else hidden and unloaded, its values, controls and lists kept. 402, 420, 361.
  Result<void, RuntimeError> finish_unload(std::uint16_t form, std::int32_t cancel);
  // Makes the form (or none) the active form, queueing LOSTFOCUS and GOTFOCUS of the forms.
  void activate_form(std::optional<std::uint16_t> form);
  // Exists, can hold the focus by kind, ENABLED, VISIBLE and TABSTOP True, and its form is shown.
  bool is_focusable(const ObjRef& ref) const;
  // Moves the focus with its events; false (and nothing changes) when the control is not focusable.
  bool set_focus(const ObjRef& ref);
  // The silent focus move before an event procedure of a control runs (CLICK, DBLCLICK, GOTFOCUS,
  // KEYDOWN, KEYPRESS, KEYUP, MOUSEDOWN): its form is activated and the focus becomes the target,
  // without focus events for the controls and without the focus test.
  void focus_for_event(const FormEvent& event);
  // Removes the schedule entry of every timer of the form.
  void stop_form_timers(std::uint16_t form);

  // ---- property reads and assignments (forms_props.cpp) ----

  // The value of a property, computed for the list texts, SELTEXT, LISTCOUNT, SCALEWIDTH,
  // SCALEHEIGHT and the screen object's values. Errors 340, 420, 422; may load the object.
  Result<PropertyValue, RuntimeError> get_property(const ObjRef& ref, std::uint16_t index);
  // The checked assignment: 340, 420, 422, 383, 13, 5 before anything is stored, then the property's
  // own rules and events. An error of the re-sort, the option group or the list refresh comes after
  // the value was stored.
  Result<void, RuntimeError> set_property(const ObjRef& ref, std::uint16_t index, PropertyValue value);
  // Item i of LIST, or entry i of an integer-list property: 340, 420, 422, 5.
  Result<PropertyValue, RuntimeError> get_indexed_property(const ObjRef& ref, std::uint16_t index,
                                                           std::int32_t item);
  // Entry i of an integer-list property: 340, 420, 422, 5 (read-only, limits, index), 13.
  Result<void, RuntimeError> set_indexed_property(const ObjRef& ref, std::uint16_t index, std::int32_t item,
                                                  std::int32_t value);
  // Sets VALUE 0 directly on every other option button with the same container: 340, 420.
  Result<void, RuntimeError> clear_option_group(const ObjRef& button);
  // Whether assigning the value to the named property of a menu breaks a menu rule.
  bool menu_rule_violated(const ObjRef& menu, std::string_view name, const PropertyValue& value) const;
  // Replaces the selected characters of a text box or combo box with the text, puts the caret
  // behind it, empties the selection and queues CHANGE: 340, 420.
  Result<void, RuntimeError> replace_selection(const ObjRef& ref, std::string_view text);
  // The text of a list kind: the item at LISTINDEX, else a combo box's TEXT unless its STYLE is 2.
  std::string list_text(const ObjRef& ref) const;
  // One step of a spin control's or scroll bar's VALUE, wrapping at MIN and MAX, with CHANGE and
  // the spin control's CUSTOM.
  void step_value(const ObjRef& target, std::int32_t step);

  // ---- methods, list items and printed text (forms_methods.cpp) ----

  // CLS, DRAG, MOVE, PRINT, REFRESH, ADDITEM, REMOVEITEM, SETFOCUS, TEXTWIDTH and TEXTHEIGHT by
  // their upper-case name; TEXTWIDTH and TEXTHEIGHT give an Integer. 73 for any other name; 5, 13,
  // 340, 420, 421 as each method says. MOVE keeps what it assigned before an error.
  Result<std::optional<PropertyValue>, RuntimeError> call_method(const ObjRef& ref, std::string_view name,
                                                               std::vector<PropertyValue> args);
  // ADDITEM of a combo box or list box: at the index (0 to the item count), or in sorted position
  // when SORTED is True; LISTINDEX stays on its item. 5, 340, 420, 421.
  Result<void, RuntimeError> add_item(const ObjRef& ref, std::string_view text, std::optional<std::int32_t> index);
  // REMOVEITEM: 5 for a missing list or index; LISTINDEX follows its item (-1 when it goes).
  Result<void, RuntimeError> remove_item(const ObjRef& ref, std::int32_t index);
  // The item list stored for exactly this reference (callers pass the normalised reference).
  const std::vector<std::string>* items_of(const ObjRef& ref) const;
  // Ends a drag: DRAGDROP on the drag target with the source and the position (0, 0 without one).
  void finish_drag(std::optional<std::pair<float, float>> position);

  // ---- Timer controls (forms_timers.cpp) ----

  // A Timer control that resolves, ENABLED True, INTERVAL above 0, and whose form is shown.
  bool timer_active(const ObjRef& ref) const;
  // The timer's schedule start (0 without one) plus INTERVAL, saturating.
  std::uint64_t timer_due_time(const ObjRef& ref) const;
  // The earliest host time at which a timer or the spin auto-repeat has work; none while a menu is
  // open, and none without a shown form and without a repeat target.
  std::optional<std::uint64_t> next_timer_due() const;
  // Starts every active timer without a schedule entry at the host's clock (read once, and only
  // when there is such a timer).
  void rearm_timers(kqruntime::Host& host);
  // The timer pass of the event pump: starts new timers, queues the TIMER events of the elapsed
  // intervals (one per whole interval, counted by division), then the spin auto-repeat steps.
  // Without an auto-repeat and while no timer is due, it reads the clock once and compares it with
  // the next due time; a pass at a statement, once the statement alarm (use_statement_alarm) is
  // armed for that time, only tests the alarm until its flag goes up shortly before the time, and
  // reads the clock from then on.
  void run_timer_pass(kqruntime::Host& host, TimerPass pass = TimerPass::Wait) {
    if (repeat.target || menu_open()) return run_timer_pass_in_full(host);
    if (z_order.empty()) return;
    const TimerView& v = timer_view();
    if (!v.due) return;
    const bool at_statement = pass == TimerPass::Statement;
    if (at_statement && v.all_started && alarm_due_ <= *v.due && alarm_ticket_ != 0 && alarm_->quiet(alarm_ticket_))
      return;
    const std::uint64_t now = host.elapsed_ms();
    if (v.all_started && now < *v.due) {
      // Armed once per due time: a flag that went up in the lead leaves the clock to the checks.
      if (at_statement && alarm_ && (alarm_ticket_ == 0 || alarm_due_ != *v.due)) arm_statement_alarm(*v.due);
      return;
    }
    run_due_timers(now);
  }
  // The alarm of the host whose statements the next passes at a statement run under (none: they
  // read the clock). Set before every run of statements, so that it is never one of a host gone.
  void use_statement_alarm(kqruntime::Alarm* alarm) {
    if (alarm == alarm_) return;
    alarm_ = alarm;
    alarm_ticket_ = 0;
  }

  // ---- file, directory and drive lists (file_lists.cpp) ----

  // Rebuilds the items of a directory, file or drive list from PATH and PATTERN: 340, 420, 421
  // (another kind), 76 (the directory cannot be listed; the old items stay).
  Result<void, RuntimeError> refresh_file_list(const ObjRef& ref);

  // ---- containment and screen rectangles (containment.cpp) ----

  // The screen cells the object covers: its LEFT and TOP plus those of its containers, its own
  // WIDTH and HEIGHT. None when it or a container does not resolve.
  std::optional<ScreenRect> screen_rect(const ObjRef& ref) const;
  // The objects of the form, the form excluded, containers before what they contain.
  std::vector<ObjRef> drawing_order(std::uint16_t form) const;
  // The visible menus whose container is the reference, in object order.
  std::vector<ObjRef> menu_children(const ObjRef& ref) const;

  // ---- drawing (render_forms.cpp, render_controls.cpp) ----

  // Paints every shown form, bottom-most first, with its controls, menu bar and open drop-downs,
  // into the screen's VIEW PRINT window (blanked first), keeping the screen's cursor, colours and
  // cursor visibility; clears `changed`. Returns at once while nothing changed, while `showing` is
  // false or no form is shown; without a form of at least 3 by 2 cells it only clears `changed`.
  void render(kqruntime::TextScreen& screen);
  // The picture of an object drawn in a rectangle of the size: its lines from the top row down,
  // not padded to one length. Empty for a reference that names nothing and for kinds that draw
  // nothing (menus, timers, the screen object).
  std::vector<std::string> object_lines(const ObjRef& ref, std::int64_t width, std::int64_t height) const;
  // CAPTION as shown: "&&" gives "&", any other "&" is dropped.
  std::string display_caption(const ObjRef& ref) const;
  // A list's box with its items from the first, ">" before the LISTINDEX item.
  std::vector<std::string> list_rows(const ObjRef& ref, std::int64_t width, std::int64_t height) const;
  // The cells a drop-down needs for the menu item: its caption, borders, check column, shortcut.
  std::int64_t menu_item_width(const ObjRef& menu) const;

  // ---- seams of the drawing and the input handling ----

  // Draws the shown forms into the text screen when a redraw is due; returns at once otherwise.
  void render(kqruntime::RuntimeContext& ctx);

  // ---- keyboard, mouse and menus (forms_keys.cpp, text_edit.cpp, forms_mouse.cpp, menus.cpp) ----
  //
  // Input goes to the target form: the top of the modal stack, else the active form; with neither
  // it is ignored. Input runs no BASIC code: it moves the focus, changes values and queues events.

  // One key: the key text (one character, or U+0000 and the scan code of an extended key) and the
  // modifier byte (kqruntime::kModShift, kModCtrl, kModAlt). An open menu takes every key; else a
  // menu SHORTCUT, an Alt access key, Tab, the focused control's keys with its KEYDOWN, KEYPRESS
  // and KEYUP, the DEFAULT or CANCEL button, and last the form's own key events.
  void handle_key(std::string_view text, std::uint8_t modifiers);
  // One mouse input on a 1-based cell. `time` is the host's clock for a release that may end a
  // click, else 0. Nothing happens while a menu is open.
  void handle_mouse(std::uint64_t row, std::uint64_t column, std::uint8_t buttons, std::uint8_t modifiers,
                    kqruntime::InputEvent::MouseKind kind, std::uint64_t time);
  // Presses a button-like control: nothing unless it exists and ENABLED is True; a check box
  // toggles, an option button is selected and clears its group, a spin control does nothing; then
  // CLICK.
  void press(const ObjRef& ref);
  // The form's focusable objects by TABINDEX, then object order (the object before its elements).
  std::vector<ObjRef> tab_order(std::uint16_t form) const;
  bool menu_open() const { return !menu_stack.empty(); }
  // A button press waits for its release.
  bool pressed_pending() const { return !pressed.is_none(); }

  std::vector<ObjectDefinition> definitions;
  std::vector<FormObject> objects;
  std::map<std::pair<std::uint16_t, std::int32_t>, FormObject> elements;
  EventQueue events;
  std::vector<std::uint16_t> modal_stack;  // bottom first
  std::vector<std::uint16_t> z_order;      // shown forms, topmost last, each once
  std::vector<ObjRef> menu_stack;          // the open menu path
  // Keyed by normalised references: plain, or an element reference with a non-zero element.
  std::map<ObjRef, std::vector<std::string>> list_items;
  std::map<ObjRef, std::vector<std::string>> printed_text;
  TimerSchedule running_timers;  // a timer's start of its current interval
  std::uint64_t columns = 80;
  std::uint64_t rows = 25;
  ObjRef focus = ObjRef::none();
  std::optional<std::uint16_t> active_form;
  ObjRef open_drop_down = ObjRef::none();
  ObjRef pressed = ObjRef::none();  // the mouse press waiting for its release
  ObjRef drag_source = ObjRef::none();
  ObjRef drag_target = ObjRef::none();
  AutoRepeat repeat;
  std::optional<LastClick> last_click;
  bool showing = true;  // forms are drawn at all (the screen object's SHOW and HIDE)
  bool changed = true;  // the forms must be drawn again

  // Something that decides which timers are active changed: a Timer's property, a container, a
  // form's shown flag, the element map. The next timer query works the active set out again.
  void timers_changed() { timers_.stale = true; }

 private:
  // What the timer pass needs, kept so that a pass with no timer due costs the same whatever the
  // number of objects. `active` and `intervals` hold while `stale` is false: every change of what
  // timer_active reads calls timers_changed. `due` and `all_started` hold while the schedule's
  // version is `schedule_version`.
  struct TimerView {
    bool stale = true;
    std::vector<ObjRef> active;            // the active timers, in timer order
    std::vector<std::uint64_t> intervals;  // their INTERVALs, in the same order
    std::uint64_t schedule_version = 0;
    bool derived = false;                  // due and all_started were worked out
    std::optional<std::uint64_t> due;      // the earliest due time of the active timers
    bool all_started = true;               // every active timer has a schedule entry
  };
  // The view, brought up to date with the objects and the schedule.
  const TimerView& timer_view() const {
    if (timers_.stale || !timers_.derived || timers_.schedule_version != running_timers.version()) refresh_timer_view();
    return timers_;
  }
  void refresh_timer_view() const;
  // The timer pass with a menu open or an auto-repeat running.
  void run_timer_pass_in_full(kqruntime::Host& host);
  // The timer pass past its quick test at the time read: starts new timers, queues the events of
  // the elapsed intervals, steps the auto-repeat.
  void run_due_timers(std::uint64_t now);

  mutable TimerView timers_;
  void arm_statement_alarm(std::uint64_t due) {
    alarm_ticket_ = alarm_->arm(due);
    alarm_due_ = due;
  }
  // While alarm_ticket_ is quiet, the clock has not reached alarm_due_ less the alarm's lead.
  kqruntime::Alarm* alarm_ = nullptr;
  std::uint64_t alarm_ticket_ = 0;
  std::uint64_t alarm_due_ = 0;
};

// The character after the first "&" of a caption, with a to z upper-cased; none without "&" or
// when the caption ends with it.
std::optional<char32_t> access_key(std::string_view caption);
// The name of a key for SHORTCUT: "CTRL+", "ALT+", "SHIFT+" as held, then the key text upper-cased,
// or "F1" to "F12" for a function key; none for any other extended key.
std::optional<std::string> key_name(std::string_view text, std::uint8_t modifiers);
// A release makes a double click of the last click: the same object, the same buttons, within one
// cell each way and at most 500 ms later (an earlier time counts as 0 ms).
bool is_double_click(const LastClick& last, const ObjRef& ref, std::uint8_t buttons, std::uint64_t row,
                     std::uint64_t column, std::uint64_t time);

// Sorts timer references by upper-cased object name (bytes; a prefix first), then element index (a
// plain reference counting as 0), stably.
void sort_timer_refs(const FormsState& forms, std::vector<ObjRef>& refs);

// Sets the schedule entry of a timer to the time, inserting or overwriting it.
void timer_schedule_insert(TimerSchedule& schedule, const ObjRef& timer, std::uint64_t start);

// The Unicode upper-case form (full case mapping) of a UTF-8 text: the sort key of list items,
// timers and file names.
std::string upper_key(std::string_view text);
// a before b in the forms' text order: their upper-case forms compared as bytes, a prefix first.
bool upper_less(std::string_view a, std::string_view b);
// A file-name pattern: "?" one character, "*" any run, other characters with A-Z folded.
bool file_pattern_match(std::string_view pattern, std::string_view name);

// ---- drawing primitives (render_controls.cpp) ----

// The text made exactly `cells` cells wide: control characters as blanks, cut before the first
// character that does not fit, then blanks.
std::string fit_to_width(std::string_view text, std::int64_t cells);
// A box of max(width, 2) by max(height, 2) characters in single or double lines; a caption is laid
// over the top line from its second character when width is at least 5, the top-right corner kept.
std::vector<std::string> box_lines(std::int64_t width, std::int64_t height, std::string_view caption,
                                   bool double_lines);

// ---- values (forms_values.cpp) ----

// The same variant with the same value; a Single NaN equals nothing.
bool property_values_equal(const PropertyValue& a, const PropertyValue& b);
// The text of a value for PRINT, ADDITEM, TEXTWIDTH and TEXTHEIGHT.
std::string property_to_text(const PropertyValue& value);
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

// Appends an object definition for a dialog form: the names in Unicode upper case, the parent the
// last definition named like the form (ASCII case ignored), not a control array.
void push_definition(std::vector<ObjectDefinition>& definitions, std::string_view name, ControlKind kind,
                     std::optional<std::string_view> form_name);

}  // namespace kqui
