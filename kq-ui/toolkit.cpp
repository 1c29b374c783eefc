/*
 * Maps a procedure name to its toolkit procedure by scanning one constant table, with no state
 * kept between calls.
 */
#include "kq-ui/toolkit.h"

#include <utility>

#include "kq-runtime/utf8.h"

namespace kqui {

std::optional<ToolkitProcedure> toolkit_procedure(std::string_view name) {
  using T = ToolkitProcedure;
  // An enumerator without a row here can never be returned.
  static constexpr std::pair<std::string_view, T> kNames[] = {
      {"ABOUT", T::About},           {"FILEOPEN", T::FileOpen},       {"FILESAVE", T::FileSave},
      {"FILEPRINT", T::FilePrint},   {"FINDTEXT", T::FindText},       {"CHANGETEXT", T::ChangeText},
      {"COLORPALETTE", T::ColorPalette}, {"CMNDLGCLOSE", T::CmndlgClose}, {"CMNDLGREGISTER", T::CmndlgRegister}};
  // "LIB!FileOpen" is cut to "FileOpen"; a name ending in "!" becomes empty and matches no row.
  if (const std::size_t bang = name.rfind('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
  for (const auto& [k, procedure] : kNames)
    if (kqruntime::equal_ascii_nocase(k, name)) return procedure;
  return std::nullopt;
}

}  // namespace kqui
