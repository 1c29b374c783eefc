// The message box and the input box: modal dialogs, each a private forms state of one form, drawn
// over the runtime's text screen and fed from the runtime's input queue, one input per pass.
//
// The program's own forms state is never touched. A dialog never blocks: the interpreter keeps it
// between passes and runs one pass each time its instruction runs again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/screen.h"
#include "kq-runtime/value.h"
#include "kq-ui/forms.h"

namespace kqruntime {
struct RuntimeContext;
class Host;
}  // namespace kqruntime

namespace kqui {

// The open dialog.
struct DialogState {
  FormsState forms;
  kqruntime::TextScreen saved;  // the screen before the dialog's first draw
  // The message box's result codes in button order; empty for an input box.
  std::vector<std::int16_t> button_codes;
};

// A message box of the prompt (its lines split at LF), the type bits (button set = type AND 7,
// default button = (type shifted right 8) AND 3, the rest ignored) and the title, laid out in the
// screen's size, shown modally with the focus on the default button. 5 for the sets 6 and 7 and
// for a default button beyond the set.
Result<DialogState, RuntimeError> open_message_box(const kqruntime::TextScreen& screen, std::string_view prompt,
                                                   std::uint32_t type, std::string_view title);

// The 1-based screen cell of an input box's top-left corner; values below 1 count as 1.
struct DialogPosition {
  std::int32_t column = 1;
  std::int32_t row = 1;
};

// An input box of 46 by 16 cells, centred or at the position, with the default text in its text
// box and the focus there. 5 when it would reach past the screen.
Result<DialogState, RuntimeError> open_input_box(const kqruntime::TextScreen& screen, std::string_view prompt,
                                                 std::string_view title, std::string_view default_text,
                                                 std::optional<DialogPosition> position);

// One pass: draws the dialog, presents the screen, takes at most one input (the oldest queued one,
// else one poll of the host without waiting) and looks for the click that decides. Inputs it does
// not take go back to the runtime: keys and mouse inputs to the input queue in their order, the
// other kinds through deliver_input_event. The result, an Int button code or the Str text entered
// (empty for Cancel), ends the dialog: the runtime's screen is then what it was before the dialog.
// None while the dialog stays open.
std::optional<kqruntime::Value> dialog_pass(DialogState& dialog, kqruntime::RuntimeContext& ctx,
                                            kqruntime::Host& host);

}  // namespace kqui
