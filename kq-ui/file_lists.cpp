// File, directory and drive lists (waiting for the directory listing of the runtime library).
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

bool file_pattern_match(std::string_view, std::string_view) { return false; }

Result<void, RuntimeError> FormsState::refresh_file_list(const ObjRef&) { return kqbase::Err(kUnavailable); }

}  // namespace kqui
