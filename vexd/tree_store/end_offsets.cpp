#include "vexd/tree_store/end_offsets.h"

#include "vexd/endian.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEXD_END_SHIFT_AVX2 1
#endif

namespace vexd {
namespace {

// One loop per sign, which the compiler vectorises for the baseline processor.
bool shift_portable(uint8_t* p, uint32_t count, uint32_t d, bool subtract) {
  uint32_t wrapped = 0;
  if (!subtract) {
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t v = load_u32(p + 4 * size_t{j});
      wrapped |= static_cast<uint32_t>(v + d < v);
      store_u32(p + 4 * size_t{j}, v + d);
    }
  } else {
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t v = load_u32(p + 4 * size_t{j});
      wrapped |= static_cast<uint32_t>(v < d);
      store_u32(p + 4 * size_t{j}, v - d);
    }
  }
  return wrapped != 0;
}

#ifdef VEXD_END_SHIFT_AVX2
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the vector path stores words in the machine's order");

// Shifted words of one step; a lane of `bad` turns nonzero where its result wrapped.
template <bool Subtract>
__attribute__((target("avx2"))) inline __m256i shifted(__m256i v, __m256i d, __m256i& bad) {
  if constexpr (Subtract) {
    bad = _mm256_or_si256(bad, _mm256_xor_si256(_mm256_max_epu32(v, d), v));  // v < d
    return _mm256_sub_epi32(v, d);
  } else {
    const __m256i s = _mm256_add_epi32(v, d);
    bad = _mm256_or_si256(bad, _mm256_xor_si256(_mm256_max_epu32(s, v), s));  // s < v
    return s;
  }
}
template <bool Subtract>
__attribute__((target("avx2"))) inline __m128i shifted(__m128i v, __m128i d, __m128i& bad) {
  if constexpr (Subtract) {
    bad = _mm_or_si128(bad, _mm_xor_si128(_mm_max_epu32(v, d), v));
    return _mm_sub_epi32(v, d);
  } else {
    const __m128i s = _mm_add_epi32(v, d);
    bad = _mm_or_si128(bad, _mm_xor_si128(_mm_max_epu32(s, v), s));
    return s;
  }
}

// Eight words a step. A run that does not end on a whole step has its last eight words
// loaded and shifted before any store, and stored last: the words they share with the
// steps before get the same values again. Runs of four to seven words: the same with two
// overlapping steps of four.
template <bool Subtract>
__attribute__((target("avx2"))) bool shift_avx2(uint8_t* p, uint32_t count, uint32_t d) {
  if (count < 4) return shift_portable(p, count, d, Subtract);
  if (count < 8) {
    const __m128i dv = _mm_set1_epi32(static_cast<int>(d));
    __m128i bad = _mm_setzero_si128();
    __m128i* const first = reinterpret_cast<__m128i*>(p);
    __m128i* const last = reinterpret_cast<__m128i*>(p + 4 * (size_t{count} - 4));
    const __m128i a = shifted<Subtract>(_mm_loadu_si128(first), dv, bad);
    const __m128i b = shifted<Subtract>(_mm_loadu_si128(last), dv, bad);
    _mm_storeu_si128(first, a);
    _mm_storeu_si128(last, b);
    return _mm_testz_si128(bad, bad) == 0;
  }
  const __m256i dv = _mm256_set1_epi32(static_cast<int>(d));
  __m256i bad = _mm256_setzero_si256();
  __m256i* const last = reinterpret_cast<__m256i*>(p + 4 * (size_t{count} - 8));
  const __m256i tail = shifted<Subtract>(_mm256_loadu_si256(last), dv, bad);
  const size_t whole = count / 8;
  for (size_t k = 0; k < whole; ++k) {
    __m256i* at = reinterpret_cast<__m256i*>(p + 32 * k);
    _mm256_storeu_si256(at, shifted<Subtract>(_mm256_loadu_si256(at), dv, bad));
  }
  if (count % 8 != 0) _mm256_storeu_si256(last, tail);
  return _mm256_testz_si256(bad, bad) == 0;
}

bool shift_avx2_either(uint8_t* p, uint32_t count, uint32_t d, bool subtract) {
  return subtract ? shift_avx2<true>(p, count, d) : shift_avx2<false>(p, count, d);
}
#endif

bool available(EndShiftPath path) {
  switch (path) {
    case EndShiftPath::Portable:
      return true;
#ifdef VEXD_END_SHIFT_AVX2
    case EndShiftPath::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

using ShiftFn = bool (*)(uint8_t*, uint32_t, uint32_t, bool);

ShiftFn shift_fn(EndShiftPath path) {
#ifdef VEXD_END_SHIFT_AVX2
  if (path == EndShiftPath::Avx2) return shift_avx2_either;
#endif
  (void)path;
  return shift_portable;
}

// Chosen once, before main; a call made before that takes the portable path.
const bool use_avx2 = available(EndShiftPath::Avx2);

}  // namespace

bool shift_end_offsets(uint8_t* p, uint32_t count, uint32_t delta, bool subtract) {
#ifdef VEXD_END_SHIFT_AVX2
  if (use_avx2) return subtract ? shift_avx2<true>(p, count, delta) : shift_avx2<false>(p, count, delta);
#endif
  return shift_portable(p, count, delta, subtract);
}

std::vector<EndShiftPath> end_shift_available_paths() {
  std::vector<EndShiftPath> paths;
  for (EndShiftPath p : {EndShiftPath::Portable, EndShiftPath::Avx2})
    if (available(p)) paths.push_back(p);
  return paths;
}

bool shift_end_offsets_using(EndShiftPath path, uint8_t* p, uint32_t count, uint32_t delta, bool subtract) {
  return shift_fn(available(path) ? path : EndShiftPath::Portable)(p, count, delta, subtract);
}

}  // namespace vexd
