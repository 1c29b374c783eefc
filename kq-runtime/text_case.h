// Full Unicode case mapping of UTF-8 text (UCASE$, LCASE$, the forms layer's name order).
#pragma once

#include <string>
#include <string_view>

namespace kqruntime {

// The full upper-case mapping in the root locale: one character may become several ("ß" gives
// "SS"). Ill-formed bytes are kept as they are.
std::string text_to_upper(std::string_view text);

// The full lower-case mapping in the root locale, with the final-sigma rule: U+03A3 becomes U+03C2
// where it ends a word (a cased letter before it and none after it, case-ignorable characters
// skipped), else U+03C3.
std::string text_to_lower(std::string_view text);

}  // namespace kqruntime
