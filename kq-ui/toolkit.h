// The common-dialog procedures of the forms layer's toolkit, which a CALL offers to the forms
// layer before it calls the compiled procedure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kqui {

enum class ToolkitProcedure : std::uint8_t {
  About,
  FileOpen,
  FileSave,
  FilePrint,
  FindText,
  ChangeText,
  ColorPalette,
  CmndlgClose,
  CmndlgRegister,
};

// The toolkit procedure a procedure's name names: the part after its last "!" (the whole name
// without one) compared with ABOUT, FILEOPEN, FILESAVE, FILEPRINT, FINDTEXT, CHANGETEXT,
// COLORPALETTE, CMNDLGCLOSE and CMNDLGREGISTER with only A-Z folded.
std::optional<ToolkitProcedure> toolkit_procedure(std::string_view name);
inline bool is_toolkit_name(std::string_view name) { return toolkit_procedure(name).has_value(); }

}  // namespace kqui
