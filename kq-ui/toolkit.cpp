#include "kq-ui/toolkit.h"

#include "kq-runtime/utf8.h"

namespace kqui {

bool is_toolkit_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ABOUT",    "FILEOPEN",     "FILESAVE",    "FILEPRINT",     "FINDTEXT",
                                                "CHANGETEXT", "COLORPALETTE", "CMNDLGCLOSE", "CMNDLGREGISTER"};
  for (std::string_view k : kNames)
    if (kqruntime::equal_ascii_nocase(k, name)) return true;
  return false;
}

}  // namespace kqui
