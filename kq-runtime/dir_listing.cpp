#include "kq-runtime/dir_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "kq-runtime/fileio.h"
#include "kq-runtime/utf8.h"

namespace kqruntime {
namespace {

constexpr char32_t kAnyOne = 0xFFFFFFFE;  // outside Unicode: "?" of a pattern
constexpr char32_t kAnyRun = 0xFFFFFFFF;  // "*"

char32_t fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

std::vector<char32_t> folded_chars(std::string_view s, bool pattern) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_scalar(s, i);
    if (pattern && c == U'?') out.push_back(kAnyOne);
    else if (pattern && c == U'*') out.push_back(kAnyRun);
    else out.push_back(fold(c));
  }
  return out;
}

// Whether the segment (no stars in it) matches the name at position at.
bool segment_at(const std::vector<char32_t>& name, std::size_t at, const char32_t* segment, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i)
    if (segment[i] != kAnyOne && segment[i] != name[at + i]) return false;
  return true;
}

}  // namespace

bool wildcard_match(std::string_view name_text, std::string_view pattern_text) {
  const std::vector<char32_t> name = folded_chars(name_text, false);
  const std::vector<char32_t> p = folded_chars(pattern_text, true);
  const std::size_t n = name.size();

  const auto first_star = std::find(p.begin(), p.end(), kAnyRun);
  if (first_star == p.end()) return p.size() == n && segment_at(name, 0, p.data(), n);

  // The segment before the first star is anchored at the start, the one after the last at the end.
  const std::size_t head = static_cast<std::size_t>(first_star - p.begin());
  const std::size_t last_star = static_cast<std::size_t>(std::find(p.rbegin(), p.rend(), kAnyRun).base() - p.begin()) - 1;
  const std::size_t tail = p.size() - last_star - 1;
  if (head + tail > n) return false;
  if (!segment_at(name, 0, p.data(), head)) return false;
  if (!segment_at(name, n - tail, p.data() + last_star + 1, tail)) return false;

  // Each segment between stars goes to its leftmost place after the one before: a later place can
  // only leave less room for what follows, so the first place is always as good as any.
  std::size_t pos = head;
  const std::size_t limit = n - tail;
  std::size_t i = head;
  while (i < last_star) {
    ++i;  // past a star
    std::size_t j = i;
    while (j < last_star && p[j] != kAnyRun) ++j;
    const std::size_t len = j - i;
    if (len > 0) {
      bool found = false;
      for (; pos + len <= limit; ++pos) {
        if (segment_at(name, pos, p.data() + i, len)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
      pos += len;
    }
    i = j;
  }
  return true;
}

kqbase::Result<std::vector<DirectoryEntry>, int> read_directory(const std::string& native_directory) {
  if (holds_nul(native_directory)) return ENOENT;
  DIR* dir = ::opendir(native_directory.c_str());
  if (!dir) return errno;
  std::vector<DirectoryEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      const std::string full = native_directory + "/" + std::string(name);
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({with_replacement_chars(name), is_dir});
  }
  ::closedir(dir);
  return entries;
}

std::uint16_t dir_error_code(int error) { return error == ENOENT ? err::PathNotFound : io_error_code(error); }

kqbase::Result<std::vector<std::string>, RuntimeError> list_directory(std::string_view pattern) {
  const std::string path = native_path(pattern);
  // The components as a path splits them: separators repeated or trailing are one, "." inside the
  // path is no component.
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = std::string_view(path).substr(i, slash - i);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    i = slash + 1;
  }
  std::string directory;
  std::string_view name_pattern = "*";
  if (parts.empty() || parts.back() == ".." || parts.back() == ".") {
    directory = path.empty() ? std::string(".") : path;
  } else {
    name_pattern = parts.back();
    // The path before the last component, without its trailing separators (a root keeps one).
    std::size_t end = static_cast<std::size_t>(parts.back().data() - path.data());
    while (end > 1 && path[end - 1] == '/') --end;
    directory.assign(path, 0, end);
    if (directory.empty()) directory.assign(1, '.');
  }

  auto entries = read_directory(directory);
  if (!entries) return RuntimeError{dir_error_code(entries.error())};
  std::vector<std::string> names;
  for (DirectoryEntry& e : *entries)
    if (wildcard_match(e.name, name_pattern)) names.push_back(std::move(e.name));
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace kqruntime
