#include "kq-runtime/text_case.h"

#include <algorithm>
#include <memory>

#include "kq-base/fatal.h"
#include "kq-runtime/icu_calls.h"

namespace kqruntime {
namespace {

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// The root locale ("", not the process's default), so that a Turkish or Lithuanian environment
// does not change what the program computes.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = icu::case_map_open("", 0, &status);
    KQ_CHECK(U_SUCCESS(status) && m != nullptr, "ICU-Fallabbildung nicht verfügbar");
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(m, icu::case_map_close);
  }();
  return map.get();
}

std::string map_case(std::string_view text, MapFn fn) {
  std::string out;
  if (text.empty()) return out;
  // ICU counts in int32_t; longer texts are mapped in chunks cut at character starts (the
  // final-sigma context then ends at a cut, which only a text of more than 2^28 bytes can notice).
  // A chunk grows at most threefold, so its result stays within int32_t.
  constexpr std::size_t kChunk = std::size_t{1} << 28;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kChunk);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::string_view chunk = text.substr(start, end - start);
    const int32_t in_len = static_cast<int32_t>(chunk.size());
    const std::size_t base = out.size();
    // Most mappings keep the length; grow once if they do not.
    out.resize(base + chunk.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(root_case_map(), out.data() + base, in_len, chunk.data(), in_len, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(base + static_cast<std::size_t>(n));
      status = U_ZERO_ERROR;
      n = fn(root_case_map(), out.data() + base, n, chunk.data(), in_len, &status);
    }
    if (U_FAILURE(status)) {
      out.resize(base);
      out.append(chunk);  // what ICU cannot map stays as it is
    } else {
      out.resize(base + static_cast<std::size_t>(n));
    }
    start = end;
  }
  return out;
}

}  // namespace

std::string text_to_upper(std::string_view text) { return map_case(text, icu::case_map_utf8_to_upper); }

std::string text_to_lower(std::string_view text) { return map_case(text, icu::case_map_utf8_to_lower); }

}  // namespace kqruntime
