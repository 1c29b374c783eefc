// The ICU functions the runtime calls. ICU's common library is linked statically with an empty
// data package (icu_data.c): case mapping and the character properties used here are tables
// compiled into the library itself, so a program needs no ICU files on the machine it runs on.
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

}  // namespace kqruntime::icu
