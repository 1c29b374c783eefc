// Number text: the one routine that turns a numeric Value into the text BASIC shows for it
// (STR$, PRINT, WRITE, the ISAM key text). PRINT USING has its own formatter (using.h).
#pragma once

#include <string>

#include "kq-runtime/value.h"

namespace kqruntime {

// |x| with `digits` significant digits (1 to 64), rounded from the exact binary value with ties to
// even, trailing zeros dropped; scientific with `exponent_letter` when the exponent is >= digits or
// below -7, else plain without a 0 before the point. Zero gives "0", NaN "NaN", the infinities
// "1E+38" and "-1E+38" whatever the letter.
std::string format_float(double x, int digits, char exponent_letter);

// The bare number text, no blanks: Int and Lng in decimal, Sng with 7 digits and "E", Dbl with 16
// digits and "D", Cur as its exact decimal value; every other kind gives the empty text.
std::string format_number(const Value& value);

// The PRINT form: a blank before a text not beginning with "-", and one blank after.
std::string format_number_for_print(const Value& value);

// The STR$ form: a blank before a text not beginning with "-", nothing after.
std::string format_number_for_str(const Value& value);

}  // namespace kqruntime
