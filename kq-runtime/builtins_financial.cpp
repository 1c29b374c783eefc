// FV, PV, PMT, NPER, IPMT, PPMT, RATE, NPV, IRR, MIRR, SLN, SYD and DDB: the arguments read by
// position (a call with fewer than a function needs is error 5), the work done in financial.h.
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/financial.h"

namespace kqruntime {
namespace {

// The first N arguments as numbers, or nothing when fewer were given.
template <std::size_t N>
std::optional<std::array<double, N>> numbers(std::span<const Value> args) {
  if (args.size() < N) return std::nullopt;
  std::array<double, N> x{};
  for (std::size_t i = 0; i < N; ++i) x[i] = arg_as_number(args[i]);
  return x;
}

void set_result(BuiltinResult& out, std::optional<double> r) {
  if (r) out.set_value(Value::r8(*r));
  else out.set_error(err::IllegalFunctionCall);
}

// The cash-flow values of the array at `position`, in the order of the array body, each read as a
// number; nothing (error 13) when the argument is missing or no array.
std::optional<std::vector<double>> numeric_array_values(std::span<const Value> args, std::size_t position) {
  if (args.size() <= position || !args[position].is(Value::Kind::Array)) return std::nullopt;
  const auto body = args[position].as_array().read();
  std::vector<double> values;
  values.reserve(body->elements.size());
  for (const Value& v : body->elements) values.push_back(arg_as_number(v));
  return values;
}

template <std::size_t N, class F>
void with_numbers(BuiltinResult& out, std::span<const Value> args, F f) {
  const auto x = numbers<N>(args);
  if (!x) return out.set_error(err::IllegalFunctionCall);
  set_result(out, std::apply(f, *x));
}

}  // namespace

void builtin_fv(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<5>(out, args, finance::fv);
}

void builtin_pv(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<5>(out, args, finance::pv);
}

void builtin_pmt(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<5>(out, args, finance::pmt);
}

void builtin_nper(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<5>(out, args, finance::nper);
}

void builtin_ipmt(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<6>(out, args, finance::annuity_interest_part);
}

void builtin_ppmt(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<6>(out, args, finance::annuity_principal_part);
}

void builtin_rate(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<6>(out, args, finance::annuity_rate);
}

void builtin_npv(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  const auto values = numeric_array_values(args, 1);
  if (!values) return out.set_error(err::TypeMismatch);
  set_result(out, finance::npv(arg_as_number(args[0]), *values));
}

void builtin_irr(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const auto values = numeric_array_values(args, 0);
  if (!values) return out.set_error(err::TypeMismatch);
  if (args.size() < 2) return out.set_error(err::IllegalFunctionCall);
  set_result(out, finance::irr(*values, arg_as_number(args[1])));
}

void builtin_mirr(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const auto values = numeric_array_values(args, 0);
  if (!values) return out.set_error(err::TypeMismatch);
  if (args.size() < 3) return out.set_error(err::IllegalFunctionCall);
  set_result(out, finance::mirr(*values, arg_as_number(args[1]), arg_as_number(args[2])));
}

void builtin_sln(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<3>(out, args, finance::sln);
}

void builtin_syd(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<4>(out, args, finance::syd);
}

void builtin_ddb(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  with_numbers<4>(out, args, finance::ddb);
}

}  // namespace kqruntime
