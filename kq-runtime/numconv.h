// Narrowing numeric conversions and the text-to-number parsers (VAL, the RANDOMIZE prompt, date parsing).
// All functions are pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"

namespace kqruntime {

using kqbase::Err;
using kqbase::Result;

// A Cur count of ten-thousandths rounded half to even to a whole number; error 6 out of range.
Result<std::int16_t, RuntimeError> cur_to_int(std::int64_t count);
Result<std::int32_t, RuntimeError> cur_to_long(std::int64_t count);

// A double rounded half to even; error 6 out of range, for NaN and for both infinities.
Result<std::int16_t, RuntimeError> dbl_to_int(double x);
Result<std::int32_t, RuntimeError> dbl_to_long(double x);

// x * 10000 rounded half to even to a Cur count; error 6 for NaN and a magnitude of 2^63 or more.
Result<std::int64_t, RuntimeError> dbl_to_cur(double x);

// The nearest single; error 6 for a finite x beyond the largest single (infinities and NaN carry over).
Result<float, RuntimeError> dbl_to_sng(double x);

// A Cur count as a double (count / 10000), and as the nearest single of that double.
double cur_to_dbl(std::int64_t count);
float cur_to_sng(std::int64_t count);

// The number at the start of a text, by the grammar of VAL; text that is no number gives 0.
double parse_number_text(std::string_view text);

enum class RadixError : std::uint8_t { Empty, InvalidDigit, TooLarge, TooSmall };

// An optionally signed integer of digits in radix 8, 10 or 16 (any other radix is an internal fault).
Result<std::int64_t, RadixError> parse_integer_radix(std::string_view text, unsigned radix);

}  // namespace kqruntime
