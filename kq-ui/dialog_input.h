// Keys and mouse inputs for a dialog's forms state; not part of the forms layer's surface.
//
// A dialog holds a label, command buttons and a text box. These handlers apply the forms' rules for
// those controls: access keys, Tab order, button presses, the DEFAULT and CANCEL buttons, text
// editing, and a click as a press and release on one control.
#pragma once

#include <cstdint>
#include <string_view>

#include "kq-ui/forms.h"

namespace kqui {

void dialog_handle_key(FormsState& forms, std::string_view text, std::uint8_t modifiers);
// Row and column 1-based; kind 0 press, 1 release, 2 move; the time of a release that ends a press
// (host milliseconds, else 0) is not needed by a dialog's controls.
void dialog_handle_mouse(FormsState& forms, std::uint64_t row, std::uint64_t column, std::uint8_t buttons,
                         std::uint8_t modifiers, std::uint8_t kind, std::uint64_t time);

}  // namespace kqui
