// What ICU's common library takes from its surroundings, supplied here so that it needs nothing of
// the machine it runs on.
//
// The common-data package: ICU looks up locale, converter and break-iterator data in it. The
// runtime uses none of these (case mapping and character properties are compiled into the
// library), so the package is empty: a table of contents of no entries.
//
// The loader of ICU plug-ins: in the static kqrt, ICU's dlopen, dlsym and dlclose are bound here
// (ld --wrap, kqrt/CMakeLists.txt) to stand-ins that load nothing, so the executable never loads a
// shared library and glibc's static dlopen stays out.
#include <stddef.h>
#include <stdint.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>

struct kq_icu_empty_package {
  uint16_t header_size;  // bytes before the table of contents
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  uint8_t padding[8];
  uint32_t count;  // entries of the table of contents
  uint32_t reserved;
};

// The entry point that ICU looks up under its versioned name (icudt72_dat); external by being at
// file scope.
const struct kq_icu_empty_package U_ICUDATA_ENTRY_POINT __attribute__((aligned(16))) = {
    .header_size = 32,
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info =
        {
            .size = sizeof(UDataInfo),
            .reservedWord = 0,
            .isBigEndian = U_IS_BIG_ENDIAN,
            .charsetFamily = U_CHARSET_FAMILY,
            .sizeofUChar = sizeof(UChar),
            .reservedByte = 0,
            .dataFormat = {0x54, 0x6f, 0x43, 0x50},  // "ToCP": a table of pointers
            .formatVersion = {1, 0, 0, 0},
            .dataVersion = {0, 0, 0, 0},
        },
    .padding = {0},
    .count = 0,
    .reserved = 0,
};

void* __wrap_dlopen(const char* file, int mode);
void* __wrap_dlsym(void* handle, const char* name);
int __wrap_dlclose(void* handle);

void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}
void* __wrap_dlsym(void* handle, const char* name) {
  (void)handle;
  (void)name;
  return NULL;
}
int __wrap_dlclose(void* handle) {
  (void)handle;
  return -1;
}
