// ICU's functions through dlopen and dlsym: the library of the ICU version the headers name, each
// function under its versioned name.
#include "kq-runtime/icu_calls.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "kq-base/fatal.h"

// The versioned symbol of an ICU function: the headers rename every entry point (ucasemap_open is
// ucasemap_open_72), so the name is expanded before it is made a text.
#define KQ_ICU_SYMBOL_TEXT(name) #name
#define KQ_ICU_SYMBOL(name) KQ_ICU_SYMBOL_TEXT(name)

namespace kqruntime::icu {
namespace {

struct Table {
  decltype(&::ucasemap_open) case_map_open;
  decltype(&::ucasemap_close) case_map_close;
  decltype(&::ucasemap_utf8ToUpper) to_upper;
  decltype(&::ucasemap_utf8ToLower) to_lower;
  decltype(&::u_getIntPropertyValue) int_property_value;
  decltype(&::u_isUWhiteSpace) is_white_space;
  decltype(&::u_charType) char_type;
  decltype(&::u_hasBinaryProperty) has_binary_property;
  decltype(&::u_strFromUTF8WithSub) from_utf8;
  decltype(&::u_strToUpper) str_to_upper;
  decltype(&::u_strToUTF8WithSub) to_utf8;
};

std::atomic<bool> g_loaded{false};

template <class Fn>
void take(void* library, const char* name, Fn& out) {
  void* f = ::dlsym(library, name);
  if (!f) kqbase::fatal(std::string("ICU-Funktion fehlt: ") + name);
  out = reinterpret_cast<Fn>(f);
}

const Table& table() {
  static const Table t = [] {
    const char* soname = "libicuuc.so." U_ICU_VERSION_SHORT;
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      kqbase::fatal(std::string("ICU nicht ladbar: ") + (why ? why : soname));
    }
    Table r{};
    take(library, KQ_ICU_SYMBOL(ucasemap_open), r.case_map_open);
    take(library, KQ_ICU_SYMBOL(ucasemap_close), r.case_map_close);
    take(library, KQ_ICU_SYMBOL(ucasemap_utf8ToUpper), r.to_upper);
    take(library, KQ_ICU_SYMBOL(ucasemap_utf8ToLower), r.to_lower);
    take(library, KQ_ICU_SYMBOL(u_getIntPropertyValue), r.int_property_value);
    take(library, KQ_ICU_SYMBOL(u_isUWhiteSpace), r.is_white_space);
    take(library, KQ_ICU_SYMBOL(u_charType), r.char_type);
    take(library, KQ_ICU_SYMBOL(u_hasBinaryProperty), r.has_binary_property);
    take(library, KQ_ICU_SYMBOL(u_strFromUTF8WithSub), r.from_utf8);
    take(library, KQ_ICU_SYMBOL(u_strToUpper), r.str_to_upper);
    take(library, KQ_ICU_SYMBOL(u_strToUTF8WithSub), r.to_utf8);
    g_loaded = true;
    return r;
  }();
  return t;
}

}  // namespace

UCaseMap* case_map_open(const char* locale, uint32_t options, UErrorCode* status) {
  return table().case_map_open(locale, options, status);
}
void case_map_close(UCaseMap* map) { table().case_map_close(map); }
int32_t case_map_utf8_to_upper(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                               UErrorCode* status) {
  return table().to_upper(map, dest, capacity, src, length, status);
}
int32_t case_map_utf8_to_lower(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                               UErrorCode* status) {
  return table().to_lower(map, dest, capacity, src, length, status);
}
int32_t int_property_value(UChar32 c, UProperty which) { return table().int_property_value(c, which); }
bool is_white_space(UChar32 c) { return table().is_white_space(c) != 0; }
int8_t char_type(UChar32 c) { return table().char_type(c); }
bool has_binary_property(UChar32 c, UProperty which) { return table().has_binary_property(c, which) != 0; }
UChar* str_from_utf8(UChar* dest, int32_t capacity, int32_t* length, const char* src, int32_t src_length,
                     UChar32 sub, int32_t* substitutions, UErrorCode* status) {
  return table().from_utf8(dest, capacity, length, src, src_length, sub, substitutions, status);
}
int32_t str_to_upper(UChar* dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
                     UErrorCode* status) {
  return table().str_to_upper(dest, capacity, src, length, locale, status);
}
char* str_to_utf8(char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length, UChar32 sub,
                  int32_t* substitutions, UErrorCode* status) {
  return table().to_utf8(dest, capacity, length, src, src_length, sub, substitutions, status);
}

bool loaded() { return g_loaded; }

}  // namespace kqruntime::icu
