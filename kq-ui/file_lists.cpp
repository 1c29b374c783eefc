// File, directory and drive lists: their items built from a directory listing.
//
// This platform has no drive letters: a drive list holds the one item "\", and PATH names a
// directory of the one file tree ("\" separates components like "/"; empty means ".").
#include <algorithm>

#include "kq-runtime/dir_listing.h"
#include "kq-runtime/fileio.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

using kqbase::Err;
using K = ControlKind;

bool file_pattern_match(std::string_view pattern, std::string_view name) {
  return kqruntime::wildcard_match(name, pattern);
}

Result<void, RuntimeError> FormsState::refresh_file_list(const ObjRef& ref) {
  auto record = object_record(ref);
  if (!record) return Err(record.error());
  const K kind = (*record)->kind;
  std::vector<std::string> names;
  if (kind == K::DriveList) {
    names.push_back("\\");
  } else if (kind == K::DirectoryList || kind == K::FileList) {
    std::string path = text_property(ref, "PATH");
    if (path.empty()) path = ".";
    auto listing = kqruntime::read_directory(kqruntime::native_path(path));
    if (!listing) return Err(kPathNotFound);
    std::string pattern = kind == K::FileList ? text_property(ref, "PATTERN") : std::string();
    if (pattern.empty()) pattern = "*";
    for (kqruntime::DirectoryEntry& e : *listing) {
      if (kind == K::DirectoryList ? !e.is_directory : e.is_directory || !file_pattern_match(pattern, e.name))
        continue;
      names.push_back(std::move(e.name));
    }
    // Names equal in upper case keep the listing's order.
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) keyed.emplace_back(upper_key(names[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (const auto& k : keyed) sorted.push_back(std::move(names[k.second]));
    names = std::move(sorted);
  } else {
    return Err(kNotApplicable);
  }
  list_items[map_key(ref)] = std::move(names);
  changed = true;
  return {};
}

}  // namespace kqui
