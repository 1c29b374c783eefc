// Drawing the shown forms into the text screen.
#include "kq-ui/forms.h"

namespace kqui {

void FormsState::render(kqruntime::RuntimeContext&) {
  // render: takes the changed mark of the shown forms; it draws nothing into the text screen.
  if (!changed || !showing || z_order.empty()) return;
  changed = false;
}

}  // namespace kqui
