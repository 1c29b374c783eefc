// The ICU functions the runtime calls, taken from the ICU common library when the first of them is
// called: a program that needs no character property or case mapping beyond ASCII does not pay for
// loading ICU (and the C++ library it needs) at start-up. The ICU headers give the types and
// constants; nothing here is linked to ICU.
//
// A missing ICU library ends the process (kqbase::fatal) at the first call, as a missing library
// of the dynamic link would have ended it at start-up.
#pragma once

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace kqruntime::icu {

UCaseMap* case_map_open(const char* locale, uint32_t options, UErrorCode* status);
void case_map_close(UCaseMap* map);
int32_t case_map_utf8_to_upper(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                               UErrorCode* status);
int32_t case_map_utf8_to_lower(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                               UErrorCode* status);
int32_t int_property_value(UChar32 c, UProperty which);
bool is_white_space(UChar32 c);
int8_t char_type(UChar32 c);
bool has_binary_property(UChar32 c, UProperty which);
// UTF-8 to UTF-16 with every ill-formed sequence as `sub`, the full upper case of UTF-16 text in a
// locale, and UTF-16 to UTF-8 with every unpaired surrogate as `sub`.
UChar* str_from_utf8(UChar* dest, int32_t capacity, int32_t* length, const char* src, int32_t src_length,
                     UChar32 sub, int32_t* substitutions, UErrorCode* status);
int32_t str_to_upper(UChar* dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
                     UErrorCode* status);
char* str_to_utf8(char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length, UChar32 sub,
                  int32_t* substitutions, UErrorCode* status);

// Whether the library is loaded (for tests of the start-up path).
bool loaded();

}  // namespace kqruntime::icu
