// Keyboard and mouse input for the forms.
#include "kq-ui/forms.h"

namespace kqui {

void FormsState::handle_key(std::string_view, std::uint8_t) {
  // handle_key: a key reaches no control. Without an active form a key never reaches here.
}

void FormsState::handle_mouse(std::uint64_t, std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t,
                              std::uint64_t) {}

}  // namespace kqui
