/*
 * Computes the 128-bit XXH3 hash of a byte range with a fixed secret and no seed. hash_with picks
 * a routine by length: up to 16, 128 and 240 bytes there are short forms in plain integer code,
 * and beyond that a striped loop exists in scalar, SSE2 and AVX2 form. The three loops share
 * constants, stripe order and finish_long, and must agree bit for bit, since the processor decides
 * which one xxh3_128 runs. A change to one loop, a constant or a secret offset therefore has to be
 * carried through all of them.
 */
#include "vexd/tree_store/page_store/xxh3.h"

#include <bit>
#include <cstring>

#include "vexd/assert.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Elsewhere the vector code is not compiled, and path_available reports only the scalar path.
#define VEXD_XXH3_X86 1
#endif

namespace vexd {
namespace {

// Multipliers and starting values of the hash. They are part of its definition: another value
// gives other hashes.
constexpr uint32_t PRIME32_1 = 0x9E3779B1U;
constexpr uint32_t PRIME32_2 = 0x85EBCA77U;
constexpr uint32_t PRIME32_3 = 0xC2B2AE3DU;
constexpr uint64_t PRIME64_1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t PRIME64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t PRIME64_3 = 0x165667B19E3779F9ULL;
constexpr uint64_t PRIME64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t PRIME64_5 = 0x27D4EB2F165667C5ULL;
constexpr uint64_t PRIME_MX1 = 0x165667919E3779F9ULL;
constexpr uint64_t PRIME_MX2 = 0x9FB21C651E98DF25ULL;

constexpr size_t SECRET_SIZE = 192;
constexpr size_t STRIPE_LEN = 64;
constexpr size_t SECRET_CONSUME_RATE = 8;
// Each stripe reads 64 secret bytes and starts 8 further on than the one before: (192 - 64) / 8 =
// 16. The last stripe of a block starts at 120 and ends at 184, inside the secret.
constexpr size_t STRIPES_PER_BLOCK = (SECRET_SIZE - STRIPE_LEN) / SECRET_CONSUME_RATE;  // 16
constexpr size_t BLOCK_LEN = STRIPE_LEN * STRIPES_PER_BLOCK;                           // 1024
// Distance back from the last possible stripe position: the final stripe reads the secret at 192 -
// 64 - 7 = 121, an offset that the regular stripes, at multiples of 8, do not use.
constexpr size_t SECRET_LASTACC_START = 7;
constexpr size_t SECRET_MERGEACCS_START = 11;
constexpr size_t MIDSIZE_STARTOFFSET = 3;
constexpr size_t MIDSIZE_LASTOFFSET = 17;
constexpr size_t SECRET_SIZE_MIN = 136;

// Read at odd offsets too, so the readers use unaligned loads and do not rely on the alignment
// given here.
alignas(64) constexpr uint8_t kSecret[SECRET_SIZE] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

static_assert(std::endian::native == std::endian::little, "xxh3 reads little-endian words");

// Serves as a finished hash, as a full product and as the pair of running sums for middle lengths.
struct Hash128 {
  uint64_t low;
  uint64_t high;
};

// Copied rather than read through a cast pointer, because the input may have any alignment.
inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t swap32(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t swap64(uint64_t x) { return __builtin_bswap64(x); }
// r must lie in 1..31, since a shift by 32 is undefined; the one caller passes 13.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline Hash128 mult64to128(uint64_t a, uint64_t b) {
  u128 product = static_cast<u128>(a) * b;
  return {static_cast<uint64_t>(product), static_cast<uint64_t>(product >> 64)};
}
// Folding brings the upper half of the product back into 64 bits. For 2^32 * 2^32 the low half is
// 0 and the high half 1, so the result is 1 where a plain multiply would give 0.
inline uint64_t mul128_fold64(uint64_t a, uint64_t b) {
  Hash128 p = mult64to128(a, b);
  return p.low ^ p.high;
}
inline uint64_t xorshift64(uint64_t v, int shift) { return v ^ (v >> shift); }

// Final mixing for inputs of 0 to 3 bytes; the longer forms use xxh3_avalanche. Each step can be
// undone (a shift-xor or an odd multiplier), so two different values do not collide here.
inline uint64_t xxh64_avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= PRIME64_2;
  h ^= h >> 29;
  h *= PRIME64_3;
  h ^= h >> 32;
  return h;
}

inline uint64_t xxh3_avalanche(uint64_t h) {
  h = xorshift64(h, 37);
  h *= PRIME_MX1;
  h = xorshift64(h, 32);
  return h;
}

// Needs at least one byte. The three picks cover the input at each length: for 1 byte they are the
// same byte, for 2 the last two coincide. The length fills the remaining byte, so 0x61 gives
// 0x61610161 and 0x61 0x61 gives 0x61610261.
Hash128 len_1to3(const uint8_t* input, size_t len) {
  const uint8_t c1 = input[0];
  const uint8_t c2 = input[len >> 1];
  const uint8_t c3 = input[len - 1];
  const uint32_t combinedl = (uint32_t{c1} << 16) | (uint32_t{c2} << 24) | (uint32_t{c3} << 0) |
                             (static_cast<uint32_t>(len) << 8);
  // The same 32 bits in another arrangement, so that the two halves of the hash are mixed from
  // different values.
  const uint32_t combinedh = rotl32(swap32(combinedl), 13);
  const uint64_t bitflipl = read32(kSecret) ^ read32(kSecret + 4);
  const uint64_t bitfliph = read32(kSecret + 8) ^ read32(kSecret + 12);
  return {xxh64_avalanche(uint64_t{combinedl} ^ bitflipl),
          xxh64_avalanche(uint64_t{combinedh} ^ bitfliph)};
}

Hash128 len_4to8(const uint8_t* input, size_t len) {
  const uint32_t input_lo = read32(input);
  // Overlaps the first read when len is below 8: for 6 bytes the reads cover 0..3 and 2..5, for 4
  // they are the same bytes. No read leaves the input.
  const uint32_t input_hi = read32(input + len - 4);
  const uint64_t input_64 = input_lo + (uint64_t{input_hi} << 32);
  const uint64_t bitflip = read64(kSecret + 16) ^ read64(kSecret + 24);
  const uint64_t keyed = input_64 ^ bitflip;
  // Shifting the length by 2 adds a multiple of 4, which keeps the multiplier odd while making it
  // differ by length.
  Hash128 m = mult64to128(keyed, PRIME64_1 + (uint64_t{len} << 2));
  // From here the halves feed each other, so the order counts: low takes in the high half that has
  // just been changed.
  m.high += m.low << 1;
  m.low ^= m.high >> 3;
  m.low = xorshift64(m.low, 35);
  m.low *= PRIME_MX2;
  m.low = xorshift64(m.low, 28);
  m.high = xxh3_avalanche(m.high);
  return m;
}

Hash128 len_9to16(const uint8_t* input, size_t len) {
  const uint64_t bitflipl = read64(kSecret + 32) ^ read64(kSecret + 40);
  const uint64_t bitfliph = read64(kSecret + 48) ^ read64(kSecret + 56);
  const uint64_t input_lo = read64(input);
  // Overlaps input_lo below 16 bytes: for 9 bytes the reads cover 0..7 and 1..8.
  uint64_t input_hi = read64(input + len - 8);
  Hash128 m = mult64to128(input_lo ^ input_hi ^ bitflipl, PRIME64_1);
  // len - 1 is 8..15 here, so it lands in bits 54 to 57 and nothing is shifted out.
  m.low += static_cast<uint64_t>(len - 1) << 54;
  input_hi ^= bitfliph;
  // Amounts to the upper 32 bits in place plus the lower 32 bits times PRIME32_2. For input_hi =
  // 2^32 + 2 the sum added is 2^32 + 2 * PRIME32_2.
  m.high += input_hi + uint64_t{static_cast<uint32_t>(input_hi)} * (PRIME32_2 - 1);
  m.low ^= swap64(m.high);
  // With the next line this is the 128-bit value m times PRIME64_2, cut to 128 bits: the high half
  // contributes only to the upper word.
  Hash128 h = mult64to128(m.low, PRIME64_2);
  h.high += m.high * PRIME64_2;
  h.low = xxh3_avalanche(h.low);
  h.high = xxh3_avalanche(h.high);
  return h;
}

Hash128 len_0to16(const uint8_t* input, size_t len) {
  if (len > 8) return len_9to16(input, len);
  if (len >= 4) return len_4to8(input, len);
  if (len > 0) return len_1to3(input, len);
  // Empty input hashes to a constant made from the secret alone. The pointer is not read, so it
  // may be null.
  return {xxh64_avalanche(read64(kSecret + 64) ^ read64(kSecret + 72)),
          xxh64_avalanche(read64(kSecret + 80) ^ read64(kSecret + 88))};
}

inline uint64_t mix16b(const uint8_t* input, const uint8_t* secret) {
  return mul128_fold64(read64(input) ^ read64(secret), read64(input + 8) ^ read64(secret + 8));
}

// Each half takes the product of one 16-byte piece and the plain sum of the other, so both pieces
// reach both halves. Uses 32 bytes of secret.
inline Hash128 mix32b(Hash128 acc, const uint8_t* in1, const uint8_t* in2, const uint8_t* secret) {
  acc.low += mix16b(in1, secret);
  acc.low ^= read64(in2) + read64(in2 + 8);
  acc.high += mix16b(in2, secret + 16);
  acc.high ^= read64(in1) + read64(in1 + 8);
  return acc;
}

// Shared by the two middle forms. Both halves are built from both sums but with different weights,
// and the negation wraps modulo 2^64.
Hash128 finish_mid(Hash128 acc, size_t len) {
  Hash128 h;
  h.low = acc.low + acc.high;
  h.high = acc.low * PRIME64_1 + acc.high * PRIME64_4 + uint64_t{len} * PRIME64_2;
  h.low = xxh3_avalanche(h.low);
  h.high = 0 - xxh3_avalanche(h.high);
  return h;
}

// Pairs pieces from the front and the back, innermost first; the order matters because each step
// works on the result of the last. For 100 bytes the front pieces cover 0..63 and the back pieces
// 36..99, so no byte is missed. For 17 bytes one call reads 0..15 and 1..16.
Hash128 len_17to128(const uint8_t* input, size_t len) {
  Hash128 acc{uint64_t{len} * PRIME64_1, 0};
  if (len > 32) {
    if (len > 64) {
      if (len > 96) acc = mix32b(acc, input + 48, input + len - 64, kSecret + 96);
      acc = mix32b(acc, input + 32, input + len - 48, kSecret + 64);
    }
    acc = mix32b(acc, input + 16, input + len - 32, kSecret + 32);
  }
  acc = mix32b(acc, input, input + len - 16, kSecret);
  return finish_mid(acc, len);
}

Hash128 len_129to240(const uint8_t* input, size_t len) {
  // 4 to 7 whole rounds. For 200 bytes there are 6, covering 0..191, and the closing call reads
  // the last 32 bytes, 168..199, overlapping them.
  const size_t rounds = len / 32;
  Hash128 acc{uint64_t{len} * PRIME64_1, 0};
  for (size_t i = 0; i < 4; ++i)
    acc = mix32b(acc, input + 32 * i, input + 32 * i + 16, kSecret + 32 * i);
  acc.low = xxh3_avalanche(acc.low);
  acc.high = xxh3_avalanche(acc.high);
  // These rounds go through the secret a second time, from byte 3 instead of 0, after the sums
  // have been mixed.
  for (size_t i = 4; i < rounds; ++i)
    acc = mix32b(acc, input + 32 * i, input + 32 * i + 16,
                 kSecret + MIDSIZE_STARTOFFSET + 32 * (i - 4));
  // The last 16 bytes go in first, the reverse of the rounds above. The secret offset is 136 - 17
  // - 16 = 103.
  acc = mix32b(acc, input + len - 16, input + len - 32,
               kSecret + SECRET_SIZE_MIN - MIDSIZE_LASTOFFSET - 16);
  return finish_mid(acc, len);
}

// ---- long inputs: eight 64-bit lanes, 64-byte stripes, 16 stripes to a block ----

inline uint64_t merge_accs(const uint64_t* acc, const uint8_t* secret, uint64_t start) {
  // Joins the eight lanes in pairs and uses 64 bytes of secret from the given position. The start
  // value carries the length, which tells apart inputs whose lanes come out alike.
  uint64_t result = start;
  for (int i = 0; i < 4; ++i)
    result += mul128_fold64(acc[2 * i] ^ read64(secret + 16 * i),
                            acc[2 * i + 1] ^ read64(secret + 16 * i + 8));
  return xxh3_avalanche(result);
}

Hash128 finish_long(const uint64_t* acc, size_t len) {
  // Both halves come from the same lanes; only the secret position (11 and 192 - 64 - 11 = 117)
  // and the start value differ.
  return {merge_accs(acc, kSecret + SECRET_MERGEACCS_START, uint64_t{len} * PRIME64_1),
          merge_accs(acc, kSecret + SECRET_SIZE - 64 - SECRET_MERGEACCS_START,
                     ~(uint64_t{len} * PRIME64_2))};
}

// The order is that of the lanes, which the vector loops load straight from this array.
constexpr uint64_t kInitAcc[8] = {PRIME32_3, PRIME64_1, PRIME64_2, PRIME64_3,
                                  PRIME64_4, PRIME32_2, PRIME64_5, PRIME32_1};

inline void accumulate_512_scalar(uint64_t* acc, const uint8_t* input, const uint8_t* secret) {
  for (int i = 0; i < 8; ++i) {
    const uint64_t data_val = read64(input + 8 * i);
    const uint64_t data_key = data_val ^ read64(secret + 8 * i);
    // The raw word goes to the neighbouring lane (0 to 1, 1 to 0), so it still counts when one
    // half of data_key is zero and the product vanishes. The lanes only receive sums, which is why
    // the vector forms can update several at once.
    acc[i ^ 1] += data_val;
    acc[i] += uint64_t{static_cast<uint32_t>(data_key)} * (data_key >> 32);
  }
}

// Runs after each full block. Accumulating is plain addition with the same secret offsets in every
// block, so without this step two blocks could change places and leave the hash unchanged.
inline void scramble_scalar(uint64_t* acc, const uint8_t* secret) {
  for (int i = 0; i < 8; ++i) {
    uint64_t a = acc[i];
    a = xorshift64(a, 47);
    a ^= read64(secret + 8 * i);
    a *= PRIME32_1;
    acc[i] = a;
  }
}

// Called for more than 240 bytes; the final stripe alone needs at least 64.
Hash128 long_scalar(const uint8_t* input, size_t len) {
  uint64_t acc[8];
  std::memcpy(acc, kInitAcc, sizeof acc);
  // The - 1 keeps the input's end out of the block loop. 1024 bytes give 0 blocks, 15 stripes and
  // the final stripe at 960; 1025 give 1 block, no further stripes and the final stripe at 961.
  const size_t blocks = (len - 1) / BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = input + b * BLOCK_LEN;
    for (size_t s = 0; s < STRIPES_PER_BLOCK; ++s)
      accumulate_512_scalar(acc, block + s * STRIPE_LEN, kSecret + s * SECRET_CONSUME_RATE);
    scramble_scalar(acc, kSecret + SECRET_SIZE - STRIPE_LEN);
  }
  const size_t stripes = ((len - 1) - BLOCK_LEN * blocks) / STRIPE_LEN;
  const uint8_t* tail = input + blocks * BLOCK_LEN;
  for (size_t s = 0; s < stripes; ++s)
    accumulate_512_scalar(acc, tail + s * STRIPE_LEN, kSecret + s * SECRET_CONSUME_RATE);
  // Ends exactly at the input's end, so no padding is needed. For 300 bytes the 4 regular stripes
  // cover 0..255 and this one 236..299, hashing the overlap again under another part of the
  // secret.
  accumulate_512_scalar(acc, input + len - STRIPE_LEN,
                        kSecret + SECRET_SIZE - STRIPE_LEN - SECRET_LASTACC_START);
  return finish_long(acc, len);
}

#ifdef VEXD_XXH3_X86

// The target attribute permits these instructions here whatever the build flags, so the function
// may run only where path_available says so. Each vector holds two lanes.
__attribute__((target("sse2"))) inline void accumulate_512_sse2(__m128i* acc, const uint8_t* input,
                                                               const uint8_t* secret) {
  for (int i = 0; i < 4; ++i) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input) + i);
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret) + i);
    const __m128i data_key = _mm_xor_si128(data, key);
    // Despite its name this holds the upper 32 bits of each lane, moved down to where
    // _mm_mul_epu32 reads them.
    const __m128i data_key_lo = _mm_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m128i product = _mm_mul_epu32(data_key, data_key_lo);
    // Swaps the two 64-bit words, the vector form of acc[i ^ 1] in the scalar code.
    const __m128i data_swap = _mm_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    acc[i] = _mm_add_epi64(acc[i], _mm_add_epi64(product, data_swap));
  }
}

__attribute__((target("sse2"))) inline void scramble_sse2(__m128i* acc, const uint8_t* secret) {
  const __m128i prime = _mm_set1_epi32(static_cast<int>(PRIME32_1));
  for (int i = 0; i < 4; ++i) {
    __m128i a = _mm_xor_si128(acc[i], _mm_srli_epi64(acc[i], 47));
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret) + i);
    const __m128i data_key = _mm_xor_si128(a, key);
    const __m128i data_key_hi = _mm_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m128i prod_lo = _mm_mul_epu32(data_key, prime);
    const __m128i prod_hi = _mm_mul_epu32(data_key_hi, prime);
    // Builds a 64-bit multiply from 32-bit ones: the low part's product plus the high part's
    // shifted up by 32. A lane of 3 * 2^32 + 5 gives 5p + (3p << 32), with overflow dropped as in
    // the scalar multiply.
    acc[i] = _mm_add_epi64(prod_lo, _mm_slli_epi64(prod_hi, 32));
  }
}

// The same walk as long_scalar, with the same bounds and secret offsets; a change there must be
// made here and in long_avx2.
__attribute__((target("sse2"))) Hash128 long_sse2(const uint8_t* input, size_t len) {
  __m128i acc[4];
  for (int i = 0; i < 4; ++i)
    acc[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInitAcc) + i);
  const size_t blocks = (len - 1) / BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = input + b * BLOCK_LEN;
    for (size_t s = 0; s < STRIPES_PER_BLOCK; ++s)
      accumulate_512_sse2(acc, block + s * STRIPE_LEN, kSecret + s * SECRET_CONSUME_RATE);
    scramble_sse2(acc, kSecret + SECRET_SIZE - STRIPE_LEN);
  }
  const size_t stripes = ((len - 1) - BLOCK_LEN * blocks) / STRIPE_LEN;
  const uint8_t* tail = input + blocks * BLOCK_LEN;
  for (size_t s = 0; s < stripes; ++s)
    accumulate_512_sse2(acc, tail + s * STRIPE_LEN, kSecret + s * SECRET_CONSUME_RATE);
  accumulate_512_sse2(acc, input + len - STRIPE_LEN,
                      kSecret + SECRET_SIZE - STRIPE_LEN - SECRET_LASTACC_START);
  // The aligned store below faults on an address that is not a multiple of 16. Storing in order
  // restores the lane numbering that finish_long expects.
  alignas(16) uint64_t lanes[8];
  for (int i = 0; i < 4; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(lanes) + i, acc[i]);
  return finish_long(lanes, len);
}

// Four lanes per vector. The 256-bit shuffles work within each 128-bit half, so the patterns of
// the SSE2 form still swap neighbouring lanes and do not mix the halves.
__attribute__((target("avx2"))) inline void accumulate_512_avx2(__m256i* acc, const uint8_t* input,
                                                               const uint8_t* secret) {
  for (int i = 0; i < 2; ++i) {
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input) + i);
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i);
    const __m256i data_key = _mm256_xor_si256(data, key);
    const __m256i data_key_lo = _mm256_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m256i product = _mm256_mul_epu32(data_key, data_key_lo);
    const __m256i data_swap = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    acc[i] = _mm256_add_epi64(acc[i], _mm256_add_epi64(product, data_swap));
  }
}

__attribute__((target("avx2"))) inline void scramble_avx2(__m256i* acc, const uint8_t* secret) {
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(PRIME32_1));
  for (int i = 0; i < 2; ++i) {
    __m256i a = _mm256_xor_si256(acc[i], _mm256_srli_epi64(acc[i], 47));
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i);
    const __m256i data_key = _mm256_xor_si256(a, key);
    const __m256i data_key_hi = _mm256_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m256i prod_lo = _mm256_mul_epu32(data_key, prime);
    const __m256i prod_hi = _mm256_mul_epu32(data_key_hi, prime);
    acc[i] = _mm256_add_epi64(prod_lo, _mm256_slli_epi64(prod_hi, 32));
  }
}

__attribute__((target("avx2"))) Hash128 long_avx2(const uint8_t* input, size_t len) {
  __m256i acc[2];
  for (int i = 0; i < 2; ++i)
    acc[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kInitAcc) + i);
  const size_t blocks = (len - 1) / BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = input + b * BLOCK_LEN;
    for (size_t s = 0; s < STRIPES_PER_BLOCK; ++s)
      accumulate_512_avx2(acc, block + s * STRIPE_LEN, kSecret + s * SECRET_CONSUME_RATE);
    scramble_avx2(acc, kSecret + SECRET_SIZE - STRIPE_LEN);
  }
  const size_t stripes = ((len - 1) - BLOCK_LEN * blocks) / STRIPE_LEN;
  const uint8_t* tail = input + blocks * BLOCK_LEN;
  for (size_t s = 0; s < stripes; ++s)
    accumulate_512_avx2(acc, tail + s * STRIPE_LEN, kSecret + s * SECRET_CONSUME_RATE);
  accumulate_512_avx2(acc, input + len - STRIPE_LEN,
                      kSecret + SECRET_SIZE - STRIPE_LEN - SECRET_LASTACC_START);
  // 32 here, as the 256-bit aligned store requires.
  alignas(32) uint64_t lanes[8];
  for (int i = 0; i < 2; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes) + i, acc[i]);
  return finish_long(lanes, len);
}

#endif  // VEXD_XXH3_X86

using LongFn = Hash128 (*)(const uint8_t*, size_t);

// A path that was not compiled in falls back to scalar without notice, so callers ask
// path_available first.
LongFn long_fn(Xxh3Path path) {
  switch (path) {
#ifdef VEXD_XXH3_X86
    case Xxh3Path::Avx2:
      return long_avx2;
    case Xxh3Path::Sse2:
      return long_sse2;
#endif
    default:
      return long_scalar;
  }
}

bool path_available(Xxh3Path path) {
  switch (path) {
    case Xxh3Path::Scalar:
      return true;
#ifdef VEXD_XXH3_X86
    case Xxh3Path::Sse2:
      return __builtin_cpu_supports("sse2");
    case Xxh3Path::Avx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

Xxh3Path detect_path() {
#ifdef VEXD_XXH3_X86
  // Fills in the processor data that __builtin_cpu_supports reads, in case a hash is wanted while
  // static objects are still being constructed.
  __builtin_cpu_init();
#endif
  // Widest first: a processor with AVX2 also has SSE2.
  if (path_available(Xxh3Path::Avx2)) return Xxh3Path::Avx2;
  if (path_available(Xxh3Path::Sse2)) return Xxh3Path::Sse2;
  return Xxh3Path::Scalar;
}

inline u128 to_u128(Hash128 h) { return (static_cast<u128>(h.high) << 64) | h.low; }

// The limits are also preconditions: each routine relies on the minimum length that the tests
// before it leave. Up to 240 bytes long_path is not used.
inline Hash128 hash_with(LongFn long_path, const uint8_t* p, size_t len) {
  if (len <= 16) return len_0to16(p, len);
  if (len <= 128) return len_17to128(p, len);
  if (len <= 240) return len_129to240(p, len);
  return long_path(p, len);
}

}  // namespace

u128 xxh3_128(const void* data, size_t len) {
  // Later calls skip the detection, and if several threads arrive first, the language lets one
  // initialise while the others wait.
  static const LongFn selected = long_fn(detect_path());  // detected once
  return to_u128(hash_with(selected, static_cast<const uint8_t*>(data), len));
}

u128 xxh3_128(std::span<const uint8_t> data) { return xxh3_128(data.data(), data.size()); }

std::vector<Xxh3Path> xxh3_available_paths() {
  std::vector<Xxh3Path> paths;
  // Scalar passes on each platform, so the list is not empty; the order runs from narrowest to
  // widest.
  for (Xxh3Path p : {Xxh3Path::Scalar, Xxh3Path::Sse2, Xxh3Path::Avx2})
    if (path_available(p)) paths.push_back(p);
  return paths;
}

Xxh3Path xxh3_selected_path() { return detect_path(); }

u128 xxh3_128_using(Xxh3Path path, const void* data, size_t len) {
  // Without this check an unsupported path would stop on an illegal instruction or quietly run the
  // scalar code. It applies to short inputs too, although they do not use the path.
  VEXD_CHECK(path_available(path), "xxh3 path not available on this processor");
  return to_u128(hash_with(long_fn(path), static_cast<const uint8_t*>(data), len));
}

}  // namespace vexd
