// The common-dialog procedures of the forms layer's toolkit, which a CALL offers to the forms
// layer before it calls the compiled procedure.
#pragma once

#include <string_view>

namespace kqui {

// ABOUT, FILEOPEN, FILESAVE, FILEPRINT, FINDTEXT, CHANGETEXT, COLORPALETTE, CMNDLGCLOSE and
// CMNDLGREGISTER, compared with only A-Z folded.
bool is_toolkit_name(std::string_view name);

}  // namespace kqui
