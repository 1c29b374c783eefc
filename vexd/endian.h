// The one little-endian reader and writer of the storage engine: every integer in a database
// file (header, commit slots, allocator records, tree pages) is read and written through here.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace vexd {

using u128 = unsigned __int128;

template <std::unsigned_integral T>
constexpr T byte_swap(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    static_assert(sizeof(T) == 8);
    return static_cast<T>(__builtin_bswap64(v));
  }
}

// Reads sizeof(T) bytes at p. The caller has checked the bounds.
template <std::unsigned_integral T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  return v;
}

template <std::unsigned_integral T>
inline void store_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  std::memcpy(p, &v, sizeof(T));
}

inline uint16_t load_u16(const uint8_t* p) { return load_le<uint16_t>(p); }
inline uint32_t load_u32(const uint8_t* p) { return load_le<uint32_t>(p); }
inline uint64_t load_u64(const uint8_t* p) { return load_le<uint64_t>(p); }
inline void store_u16(uint8_t* p, uint16_t v) { store_le(p, v); }
inline void store_u32(uint8_t* p, uint32_t v) { store_le(p, v); }
inline void store_u64(uint8_t* p, uint64_t v) { store_le(p, v); }

// 128-bit values (checksums) are stored low half first.
inline u128 load_u128(const uint8_t* p) {
  return (static_cast<u128>(load_u64(p + 8)) << 64) | load_u64(p);
}
inline void store_u128(uint8_t* p, u128 v) {
  store_u64(p, static_cast<uint64_t>(v));
  store_u64(p + 8, static_cast<uint64_t>(v >> 64));
}

}  // namespace vexd
