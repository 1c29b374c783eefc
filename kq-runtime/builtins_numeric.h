// Handlers of the math and RND, financial, clock and date-and-time built-ins.
#pragma once

#include <span>

#include "kq-runtime/builtins.h"

namespace kqruntime {

// Gives the numeric handlers one common signature, so that each can be declared by its name alone.
// A handler reads its arguments from the span, reaches interpreter state through RuntimeContext
// and the outside through Host, and returns nothing: a value or error goes into the BuiltinResult.
// The macro supplies the semicolon, so the lines that use it carry none. A definition must repeat
// these parameter types exactly, or it becomes a separate overload and the declared one stays
// without a body. The macro is undefined at the end so that its name does not reach including
// files.
#define KQ_NUMERIC_HANDLER(name) void name(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);

// Math and RND (ids 18 to 30).
KQ_NUMERIC_HANDLER(builtin_abs)
KQ_NUMERIC_HANDLER(builtin_sgn)
KQ_NUMERIC_HANDLER(builtin_int)
KQ_NUMERIC_HANDLER(builtin_fix)
KQ_NUMERIC_HANDLER(builtin_sqr)
KQ_NUMERIC_HANDLER(builtin_exp)
KQ_NUMERIC_HANDLER(builtin_log)
KQ_NUMERIC_HANDLER(builtin_sin)
KQ_NUMERIC_HANDLER(builtin_cos)
KQ_NUMERIC_HANDLER(builtin_tan)
KQ_NUMERIC_HANDLER(builtin_atn)
KQ_NUMERIC_HANDLER(builtin_rnd)
KQ_NUMERIC_HANDLER(builtin_randomize)

// Date and time (ids 54 to 70) and whether a local zone offset is available (156).
KQ_NUMERIC_HANDLER(builtin_timer)
KQ_NUMERIC_HANDLER(builtin_date_str)
KQ_NUMERIC_HANDLER(builtin_time_str)
KQ_NUMERIC_HANDLER(builtin_set_date)
KQ_NUMERIC_HANDLER(builtin_set_time)
KQ_NUMERIC_HANDLER(builtin_now)
KQ_NUMERIC_HANDLER(builtin_dateserial)
KQ_NUMERIC_HANDLER(builtin_timeserial)
KQ_NUMERIC_HANDLER(builtin_datevalue)
KQ_NUMERIC_HANDLER(builtin_timevalue)
KQ_NUMERIC_HANDLER(builtin_day)
KQ_NUMERIC_HANDLER(builtin_month)
KQ_NUMERIC_HANDLER(builtin_year)
KQ_NUMERIC_HANDLER(builtin_weekday)
KQ_NUMERIC_HANDLER(builtin_hour)
KQ_NUMERIC_HANDLER(builtin_minute)
KQ_NUMERIC_HANDLER(builtin_second)
KQ_NUMERIC_HANDLER(builtin_local_time_known)

// Financial (ids 75 to 87).
KQ_NUMERIC_HANDLER(builtin_fv)
KQ_NUMERIC_HANDLER(builtin_pv)
KQ_NUMERIC_HANDLER(builtin_pmt)
KQ_NUMERIC_HANDLER(builtin_nper)
KQ_NUMERIC_HANDLER(builtin_ipmt)
KQ_NUMERIC_HANDLER(builtin_ppmt)
KQ_NUMERIC_HANDLER(builtin_rate)
KQ_NUMERIC_HANDLER(builtin_npv)
KQ_NUMERIC_HANDLER(builtin_irr)
KQ_NUMERIC_HANDLER(builtin_mirr)
KQ_NUMERIC_HANDLER(builtin_sln)
KQ_NUMERIC_HANDLER(builtin_syd)
KQ_NUMERIC_HANDLER(builtin_ddb)

#undef KQ_NUMERIC_HANDLER

}  // namespace kqruntime
