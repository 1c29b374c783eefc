/*
 * Passes the runtime's calls straight on to the ICU functions of the global namespace; only the
 * UBool answers change, to bool. Failures travel through the caller's UErrorCode, which must hold
 * a success value on entry, because ICU functions do no work when it already holds an error. A map
 * from case_map_open serves both UTF-8 case conversions and is released with case_map_close.
 */
#include "kq-runtime/icu_calls.h"

namespace kqruntime::icu {

UCaseMap* case_map_open(const char* locale, uint32_t options, UErrorCode* status) {
  return ::ucasemap_open(locale, options, status);
}
void case_map_close(UCaseMap* map) { ::ucasemap_close(map); }
// Returns the full result length in bytes even beyond capacity, with U_BUFFER_OVERFLOW_ERROR in
// status. Upper case can outgrow its source: U+0149 takes 2 bytes, its upper case 3.
int32_t case_map_utf8_to_upper(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                               UErrorCode* status) {
  return ::ucasemap_utf8ToUpper(map, dest, capacity, src, length, status);
}
int32_t case_map_utf8_to_lower(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                               UErrorCode* status) {
  return ::ucasemap_utf8ToLower(map, dest, capacity, src, length, status);
}
int32_t int_property_value(UChar32 c, UProperty which) { return ::u_getIntPropertyValue(c, which); }
bool is_white_space(UChar32 c) { return ::u_isUWhiteSpace(c) != 0; }
int8_t char_type(UChar32 c) { return ::u_charType(c); }
bool has_binary_property(UChar32 c, UProperty which) { return ::u_hasBinaryProperty(c, which) != 0; }
UChar* str_from_utf8(UChar* dest, int32_t capacity, int32_t* length, const char* src, int32_t src_length,
                     UChar32 sub, int32_t* substitutions, UErrorCode* status) {
  return ::u_strFromUTF8WithSub(dest, capacity, length, src, src_length, sub, substitutions, status);
}
int32_t str_to_upper(UChar* dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
                     UErrorCode* status) {
  return ::u_strToUpper(dest, capacity, src, length, locale, status);
}
char* str_to_utf8(char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length, UChar32 sub,
                  int32_t* substitutions, UErrorCode* status) {
  return ::u_strToUTF8WithSub(dest, capacity, length, src, src_length, sub, substitutions, status);
}

}  // namespace kqruntime::icu
