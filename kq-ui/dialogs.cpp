// The message box and the input box: their layout in the screen, their private forms state, and
// the pass that draws them and takes one input.
#include "kq-ui/dialogs.h"

#include <algorithm>
#include <array>
#include <string>

#include "kq-base/fatal.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"
#include "kq-runtime/input.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

using kqbase::Err;
using kqruntime::InputEvent;
using kqruntime::TextScreen;
using kqruntime::Value;
using K = ControlKind;

struct Button {
  std::int16_t code;
  std::string_view caption;
};

// By the message box's type AND 7; the sets 6 and 7 do not exist.
constexpr std::array<std::array<Button, 3>, 6> kButtonSets{{
    {{{1, "&OK"}}},
    {{{1, "&OK"}, {2, "&Cancel"}}},
    {{{3, "&Abort"}, {4, "&Retry"}, {5, "&Ignore"}}},
    {{{6, "&Yes"}, {7, "&No"}, {2, "&Cancel"}}},
    {{{6, "&Yes"}, {7, "&No"}}},
    {{{4, "&Retry"}, {2, "&Cancel"}}},
}};
constexpr std::int16_t kCancelCode = 2;

// Object indexes: the form, its label, then the buttons (and the input box's text box).
constexpr std::uint16_t kForm = 0, kPrompt = 1, kFirstButton = 2;
constexpr std::uint16_t kInput = 2, kOk = 3, kCancel = 4;

std::int64_t chars(std::string_view text) { return static_cast<std::int64_t>(kqruntime::count_chars(text)); }
std::int32_t cells(std::int64_t n) { return static_cast<std::int32_t>(std::max<std::int64_t>(n, 0)); }

void set(FormsState& forms, std::uint16_t object, std::string_view name, PropertyValue value) {
  // Every name is one of the object's kind: a failure is a fault of this file.
  KQ_CHECK(forms.set_property_by_name(object, name, std::move(value)).ok(), "Dialogeigenschaft");
}

void place(FormsState& forms, std::uint16_t object, std::int64_t left, std::int64_t top, std::int64_t width,
           std::int64_t height) {
  set(forms, object, "LEFT", cells(left));
  set(forms, object, "TOP", cells(top));
  set(forms, object, "WIDTH", cells(width));
  set(forms, object, "HEIGHT", cells(height));
}

// Shown modally with the focus on the control; the events of the set-up are never seen.
Result<DialogState, RuntimeError> finish(FormsState forms, const TextScreen& screen, std::uint16_t focus,
                                         std::vector<std::int16_t> codes) {
  TextScreen saved = screen.clone();
  if (auto shown = forms.show_form(kForm, true); !shown) return Err(shown.error());
  if (!forms.set_focus(ObjRef::plain(focus))) return Err(kIllegalCall);
  forms.events.clear();
  return DialogState{std::move(forms), std::move(saved), std::move(codes)};
}

// The prompt's lines: split at LF, a CR before the LF not part of the line, no line after a final
// LF, none for an empty prompt.
std::vector<std::string_view> prompt_lines(std::string_view prompt) {
  std::vector<std::string_view> lines;
  while (!prompt.empty()) {
    const std::size_t lf = prompt.find('\n');
    std::string_view line = prompt.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    prompt.remove_prefix(lf + 1);
  }
  return lines;
}

// The CLICK among the dialog's events that decides, all events up to it discarded.
std::optional<Value> decision(DialogState& d) {
  while (!d.forms.events.empty()) {
    const FormEvent e = d.forms.take_event(0);
    if (e.name != "CLICK") continue;
    const std::uint16_t i = e.target.object;
    if (!d.button_codes.empty()) {
      if (i >= kFirstButton && static_cast<std::size_t>(i - kFirstButton) < d.button_codes.size())
        return Value::i2(d.button_codes[static_cast<std::size_t>(i - kFirstButton)]);
    } else if (i == kOk) {
      return Value::str(d.forms.text_property(ObjRef::plain(kInput), "TEXT"));
    } else if (i == kCancel) {
      return Value::str(std::string_view());
    }
  }
  return std::nullopt;
}

void take_size(DialogState& d, const TextScreen& screen) {
  if (d.forms.columns != screen.cols() || d.forms.rows != screen.rows()) {
    d.forms.columns = screen.cols();
    d.forms.rows = screen.rows();
    d.forms.changed = true;
  }
}

}  // namespace

Result<DialogState, RuntimeError> open_message_box(const TextScreen& screen, std::string_view prompt,
                                                   std::uint32_t type, std::string_view title) {
  const std::uint32_t set_index = type & 7;
  if (set_index >= kButtonSets.size()) return Err(kIllegalCall);
  std::vector<Button> buttons;
  for (const Button& b : kButtonSets[set_index])
    if (!b.caption.empty()) buttons.push_back(b);
  const std::uint32_t default_button = (type >> 8) & 3;
  if (default_button >= buttons.size()) return Err(kIllegalCall);

  const auto cols = static_cast<std::int64_t>(screen.cols()), rows = static_cast<std::int64_t>(screen.rows());
  const auto lines = prompt_lines(prompt);
  const auto m = static_cast<std::int64_t>(lines.size());
  std::int64_t total = 2 * (static_cast<std::int64_t>(buttons.size()) - 1);
  for (const Button& b : buttons) total += chars(b.caption) + 3;
  std::int64_t text_width = 4;
  for (std::string_view line : lines) text_width = std::max(text_width, chars(line) + 4);
  const std::int64_t w = std::min(cols, std::max({text_width, total + 4, chars(title) + 4}));
  const std::int64_t h = std::min(rows, m + 5);

  std::vector<ObjectDefinition> defs;
  push_definition(defs, "Dialog", K::Form, std::nullopt);
  push_definition(defs, "Prompt", K::Label, "Dialog");
  for (std::size_t j = 0; j < buttons.size(); ++j)
    push_definition(defs, "Button" + std::to_string(j), K::CommandButton, "Dialog");
  FormsState forms(std::move(defs), screen.cols(), screen.rows());
  place(forms, kForm, (cols - w) / 2, (rows - h) / 2, w, h);
  set(forms, kForm, "CAPTION", std::string(title));
  // HEIGHT m, but no more rows than a screen can ever have: rows past its bottom are never seen,
  // and each row of the label is a fitted line, so a prompt of many line feeds stays cheap.
  const auto most_rows = static_cast<std::int64_t>(kqruntime::kMaxScreenRows);
  place(forms, kPrompt, 1, 1, w - 4, std::clamp<std::int64_t>(m, 1, most_rows));
  set(forms, kPrompt, "CAPTION", std::string(prompt));
  std::int64_t left = w < total ? 0 : (w - total) / 2;
  std::vector<std::int16_t> codes;
  for (std::size_t j = 0; j < buttons.size(); ++j) {
    const auto object = static_cast<std::uint16_t>(kFirstButton + j);
    const std::int64_t width = chars(buttons[j].caption) + 3;
    place(forms, object, left, h < 3 ? 0 : h - 3, width, 1);
    set(forms, object, "CAPTION", std::string(buttons[j].caption));
    set(forms, object, "DEFAULT", j == default_button);
    set(forms, object, "CANCEL", buttons[j].code == kCancelCode);
    codes.push_back(buttons[j].code);
    left += width + 2;
  }
  return finish(std::move(forms), screen, static_cast<std::uint16_t>(kFirstButton + default_button), std::move(codes));
}

Result<DialogState, RuntimeError> open_input_box(const TextScreen& screen, std::string_view prompt,
                                                 std::string_view title, std::string_view default_text,
                                                 std::optional<DialogPosition> position) {
  const auto cols = static_cast<std::int64_t>(screen.cols()), rows = static_cast<std::int64_t>(screen.rows());
  const std::int64_t w = std::min<std::int64_t>(cols, 46), h = std::min<std::int64_t>(rows, 16);
  std::int64_t left = (cols - w) / 2, top = (rows - h) / 2;
  if (position) {
    left = std::max(position->column, 1) - 1;
    top = std::max(position->row, 1) - 1;
  }
  if (left + w > cols || top + h > rows) return Err(kIllegalCall);

  std::vector<ObjectDefinition> defs;
  push_definition(defs, "InputDialog", K::Form, std::nullopt);
  push_definition(defs, "Prompt", K::Label, "InputDialog");
  push_definition(defs, "Input", K::TextField, "InputDialog");
  push_definition(defs, "OK", K::CommandButton, "InputDialog");
  push_definition(defs, "Cancel", K::CommandButton, "InputDialog");
  FormsState forms(std::move(defs), screen.cols(), screen.rows());
  place(forms, kForm, left, top, w, h);
  set(forms, kForm, "CAPTION", std::string(title));
  place(forms, kPrompt, 1, 1, 42, 8);
  set(forms, kPrompt, "CAPTION", std::string(prompt));
  place(forms, kInput, 2, 10, 40, 1);
  set(forms, kInput, "BORDERSTYLE", std::int32_t{0});
  set(forms, kInput, "TEXT", std::string(default_text));
  // The buttons share the dialog's column 34: Cancel, later in object order, is drawn over the
  // last cell of OK and takes the clicks on it.
  place(forms, kOk, 27, 12, 8, 1);
  set(forms, kOk, "CAPTION", std::string("&OK"));
  set(forms, kOk, "DEFAULT", true);
  set(forms, kOk, "CANCEL", false);
  place(forms, kCancel, 34, 12, 8, 1);
  set(forms, kCancel, "CAPTION", std::string("&Cancel"));
  set(forms, kCancel, "DEFAULT", false);
  set(forms, kCancel, "CANCEL", true);
  return finish(std::move(forms), screen, kInput, {});
}

std::optional<Value> dialog_pass(DialogState& d, kqruntime::RuntimeContext& ctx, kqruntime::Host& host) {
  TextScreen& screen = ctx.screen;
  std::deque<kqruntime::QueuedInput> local = std::move(ctx.input.entries);
  ctx.input.entries.clear();
  if (d.saved.cols() != screen.cols() || d.saved.rows() != screen.rows()) d.saved.resize(screen.cols(), screen.rows());
  take_size(d, screen);

  // While the dialog is open the VIEW PRINT window shows the dialog and nothing else.
  d.forms.render(screen);
  host.present(screen);

  std::optional<kqruntime::QueuedInput> input;
  if (!local.empty()) {
    input = std::move(local.front());
    local.pop_front();
  } else if (auto polled = host.poll_event(false)) {
    input = kqruntime::QueuedInput{std::move(*polled), false};
  }
  std::optional<Value> result;
  if (input) {
    InputEvent& ev = input->event;
    switch (ev.kind()) {
      case InputEvent::Kind::Key: {
        const auto& key = *ev.get_if<InputEvent::Key>();
        std::uint8_t modifiers = key.modifiers;
        // A plain letter works as an access key in a message box: y presses "&Yes".
        if (!d.button_codes.empty() && kqruntime::count_chars(key.text) == 1) modifiers |= kqruntime::kModAlt;
        d.forms.handle_key(key.text, modifiers);
        result = decision(d);
        break;
      }
      case InputEvent::Kind::Mouse: {
        const auto& m = *ev.get_if<InputEvent::Mouse>();
        const bool ends_press = d.forms.active_form && !d.forms.menu_open() && m.kind == InputEvent::MouseKind::Up && d.forms.pressed_pending();
        d.forms.handle_mouse(m.row, m.column, m.buttons, m.modifiers, m.kind, ends_press ? host.elapsed_ms() : 0);
        result = decision(d);
        break;
      }
      case InputEvent::Kind::Resize: {
        const auto& r = *ev.get_if<InputEvent::Resize>();
        screen.resize(r.columns, r.rows);
        d.saved.resize(r.columns, r.rows);
        take_size(d, screen);
        d.forms.changed = true;
        break;
      }
      case InputEvent::Kind::Break:
      case InputEvent::Kind::Interrupt:
      case InputEvent::Kind::EndOfInput:
        // Not the dialog's: the runtime marks them, the dialog stays open.
        local.push_front(std::move(*input));
        break;
    }
  }

  for (kqruntime::QueuedInput& q : local) {
    if (q.event.is<InputEvent::Key>() || q.event.is<InputEvent::Mouse>()) ctx.input.entries.push_back(std::move(q));
    else kqruntime::deliver_input_event(ctx, std::move(q.event));
  }
  if (result) {
    screen = d.saved.clone();
    screen.dirty = true;  // presented again as it was before the dialog
  }
  return result;
}

}  // namespace kqui
