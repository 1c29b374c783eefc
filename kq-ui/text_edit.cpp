// The editing keys of text boxes and editable combo boxes. Every edit is one replace_selection:
// the caret (SELSTART) and the selection (SELLENGTH) move only through it or by assignment.
#include <algorithm>
#include <limits>

#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

bool editing_key(FormsState& forms, const ObjRef& control, std::string_view text) {
  const FormObject* o = forms.find(control);
  if (!o) return false;
  if (text == kKeyBackspace) {
    // Only the character before the caret goes, whatever is selected; a caret beyond the end of
    // the text selects nothing and deletes nothing, but still makes an edit.
    const auto caret = forms.int_property(control, "SELSTART");
    const std::int64_t c =
        caret ? *caret
              : static_cast<std::int64_t>(std::min<std::size_t>(kqruntime::count_chars(forms.text_property(control, "TEXT")),
                                                                std::numeric_limits<std::int32_t>::max()));
    if (c < 1) return true;
    store_direct(forms, control, "SELSTART", static_cast<std::int32_t>(c - 1));
    store_direct(forms, control, "SELLENGTH", std::int32_t{1});
    (void)forms.replace_selection(control, "");
    return true;
  }
  if (text == kKeyEnter) {
    if (o->kind != ControlKind::TextField || !forms.bool_property(control, "MULTILINE")) return false;
    (void)forms.replace_selection(control, "\n");
    return true;
  }
  if (!is_printable_key(text)) return false;
  (void)forms.replace_selection(control, text);
  return true;
}

}  // namespace kqui
