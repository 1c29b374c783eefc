/*
 * Checks the financial functions at two levels: the built-in handlers, which take Values and
 * report error codes, and the functions in finance, which take plain doubles. Rows of a data file
 * are parsed into Values, sent to the handler with the row's name and compared with the expected
 * number. The other tests use small sums that can be redone by hand, identities between functions,
 * rejected arguments, and depreciation over lives too long to walk period by period.
 */
#include "kq-runtime/financial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "kq-runtime/builtins.h"
#include "kq-runtime/tests/handler_call.h"

namespace kqruntime {
namespace {

using testing::dbl_array;
using testing::error_of;
using testing::HandlerCall;

// Maps a name from the data file to its handler. An unknown name has already failed the test when
// builtin_fv is returned; that handler only gives the caller something to call.
BuiltinHandler handler_named(const std::string& name) {
  static const std::pair<const char*, BuiltinHandler> kHandlers[] = {
      {"FV", builtin_fv},     {"PV", builtin_pv},     {"PMT", builtin_pmt}, {"NPER", builtin_nper},
      {"IPMT", builtin_ipmt}, {"PPMT", builtin_ppmt}, {"RATE", builtin_rate}, {"NPV", builtin_npv},
      {"IRR", builtin_irr},   {"MIRR", builtin_mirr}, {"SLN", builtin_sln}, {"SYD", builtin_syd},
      {"DDB", builtin_ddb},
  };
  for (const auto& [n, h] : kHandlers)
    if (name == n) return h;
  ADD_FAILURE() << name;
  return builtin_fv;
}

// "{a;b;c}" is an array of Dbl, anything else one Dbl.
Value argument(const std::string& text) {
  // The text must not be empty; the caller's tokens, split at white space, never are. For
  // "{-100;110}", substr(1, 8) drops the braces and leaves "-100;110", which becomes two elements.
  if (text.front() != '{') return Value::r8(std::stod(text));
  std::vector<double> values;
  std::stringstream s(text.substr(1, text.size() - 2));
  for (std::string v; std::getline(s, v, ';');) values.push_back(std::stod(v));
  return dbl_array(values);
}

// Every case of the spreadsheet's table, through the built-in handlers.
TEST(Financial, AgreesWithTheSpreadsheet) {
  std::ifstream in(std::string(KQ_RUNTIME_TEST_DATA) + "/financial.csv");
  // Stops here when the data file cannot be opened, since the loop would otherwise run over no
  // rows.
  ASSERT_TRUE(in);
  HandlerCall call;
  int cases = 0;
  for (std::string line; std::getline(in, line); ++cases) {
    // The first and last commas bound the arguments, which are separated by blanks. In "FV,0.1 2
    // -100 0 0,210" they are at 2 and 17, so the 14 characters between them are the arguments and
    // 210 is the result.
    const auto c1 = line.find(','), c2 = line.rfind(',');
    const std::string name = line.substr(0, c1), result = line.substr(c2 + 1);
    std::vector<Value> args;
    std::stringstream s(line.substr(c1 + 1, c2 - c1 - 1));
    for (std::string a; s >> a;) args.push_back(argument(a));
    BuiltinResult r = call(handler_named(name), args);
    ASSERT_NE(result, "error") << line;
    // Must come before r.value(), because an error result carries no number to compare.
    ASSERT_EQ(error_of(r), 0) << line;
    const double want = std::stod(result), got = r.value().as_r8();
    // The spreadsheet shows 15 digits; its searches for RATE and IRR stop at their own points.
    const double tolerance = (name == "RATE" || name == "IRR") ? 1e-9 : 1e-13;
    // The tolerance is relative for large results and absolute below 1: at 1e-13, a result of
    // 25000 may differ by 2.5e-9, one of 0.05 by 1e-13.
    EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::fabs(want))) << line;
  }
  // A shortened data file would pass each comparison it still has; this bound makes it fail.
  EXPECT_GT(cases, 70);
}

TEST(Financial, WorkedValues) {
  using namespace finance;
  // The first payment earns one period of interest and the second none: 100 * 1.1 + 100 = 210.
  // Money paid out is negative, so the result has the opposite sign.
  EXPECT_NEAR(*fv(0.1, 2, -100, 0, 0), 210, 1e-12);
  EXPECT_NEAR(*pv(0.1, 2, -100, 0, 0), 173.55371900826447, 1e-12);
  EXPECT_NEAR(*pmt(0.1, 2, 1000, 0, 0), -576.1904761904762, 1e-12);
  EXPECT_NEAR(*nper(0.1, -576.1904761904762, 1000, 0, 0), 2, 1e-12);
  // With a rate of 0 the sums are plain arithmetic, such as 1000 / 100 = 10 periods, so these
  // results are compared exactly.
  EXPECT_EQ(*nper(0, -100, 1000, 0, 0), 10);
  EXPECT_EQ(*fv(0, 10, -7, 30, 0), -(30 - 7 * 10));
  EXPECT_EQ(*pmt(0, 4, 100, 0, 0), -25);
  // Interest for period 1 is 10% of 1000, and the rest of the 576.19 payment repays principal.
  // That leaves 523.81, so period 2 carries 52.38 of interest.
  EXPECT_NEAR(*annuity_interest_part(0.1, 1, 2, 1000, 0, 0), -100, 1e-12);
  EXPECT_NEAR(*annuity_principal_part(0.1, 1, 2, 1000, 0, 0), -476.19047619047626, 1e-12);
  EXPECT_NEAR(*annuity_interest_part(0.1, 2, 2, 1000, 0, 0), -52.38095238095238, 1e-12);
  // A payment at the start of period 1 comes before any interest has built up, so all of it is
  // principal.
  EXPECT_EQ(*annuity_interest_part(0.1, 1, 2, 1000, 0, 1), 0);
  EXPECT_EQ(*annuity_principal_part(0.1, 1, 2, 1000, 0, 1), *pmt(0.1, 2, 1000, 0, 1));
  EXPECT_EQ(*annuity_interest_part(0, 2, 4, 1000, 0, 0), 0);
  // Turns the payment computed above back into its rate, once starting from the answer itself and
  // once from a guess of 0.
  EXPECT_NEAR(*annuity_rate(2, -576.1904761904762, 1000, 0, 0, 0.1), 0.1, 1e-9);
  EXPECT_NEAR(*annuity_rate(2, -576.1904761904762, 1000, 0, 0, 0), 0.1, 1e-9);
  EXPECT_NEAR(*annuity_rate(10, -100, 800, 0, 0, 0), 0.0427750, 1e-7);
  const double flows1[] = {100, 100}, flows2[] = {-100, 110}, flows3[] = {-100, 60, 60}, flows4[] = {-100, 50, 60};
  EXPECT_NEAR(*npv(0.1, flows1), 173.55371900826447, 1e-12);
  EXPECT_NEAR(*irr(flows2, 0.1), 0.1, 1e-9);
  EXPECT_NEAR(*irr(flows3, 0), 0.1306624, 1e-7);
  // Each discount is a power of its own: repeated multiplication ends the search 3 units in the last
  // place lower (0x1.2fd9b2545787ep-3).
  const double flows5[] = {-1000, 300, 420, 680, -50};
  EXPECT_EQ(*irr(flows5, 0.1), 0x1.2fd9b25457881p-3);
  // The inflows grow at 12% to 50 * 1.12 + 60 = 116 against 100 paid in, so the rate over two
  // periods is sqrt(1.16) - 1.
  EXPECT_NEAR(*mirr(flows4, 0.1, 0.12), 0.0770330, 1e-7);
  EXPECT_EQ(*sln(1000, 100, 9), 100);
  // The digits of 9 years sum to 45, so year 1 takes 9 / 45 of the 900 to be written off.
  EXPECT_EQ(*syd(1000, 100, 9, 1), 180);
  EXPECT_EQ(*ddb(1000, 100, 5, 1), 400);
  EXPECT_EQ(*ddb(1000, 100, 5, 2), 240);
  // The salvage value caps the last step. After four periods 129.6 is left; two fifths of it would
  // be 51.84, but only 29.6 remains above 100.
  EXPECT_NEAR(*ddb(1000, 100, 5, 5), 29.6, 1e-12);
  EXPECT_EQ(*ddb(1000, 100, 5, 2.9), 240);  // a fractional period counts as its whole part
}

// The interest and principal parts of every period add up to the payment, and the principal parts
// repay the loan down to the final value (with payments at the start, the final value less the
// interest of the last period).
TEST(Financial, PartsOfAPaymentAtTheStartAddUp) {
  using namespace finance;
  for (const double type : {0.0, 1.0}) {
    const double rate = 0.07 / 12, n = 48, pv = 25000, fv = -2000;
    const double payment = *pmt(rate, n, pv, fv, type);
    double principal = 0;
    for (double per = 1; per <= n; ++per) {
      const double i = *annuity_interest_part(rate, per, n, pv, fv, type);
      const double p = *annuity_principal_part(rate, per, n, pv, fv, type);
      EXPECT_NEAR(i + p, payment, 1e-9) << type << " " << per;
      principal += p;
    }
    // With payments at the end the principal is -(25000 - 2000) = -23000. With payments at the
    // start the final value is discounted by one period, 2000 / 1.0058333 = 1988.40, which gives
    // about -23011.60.
    EXPECT_NEAR(principal, -(pv + fv / (1 + rate * type)), 1e-7) << type;
  }
  // Payments at the start are 576.19 / 1.1 = 523.81. The first leaves 476.19 owing, and 10% of
  // that is the interest of period 2.
  EXPECT_NEAR(*annuity_interest_part(0.1, 2, 2, 1000, 0, 1), -47.61904761904762, 1e-12);
}

// Goes through the handlers, where argument counts and kinds are checked too. The closing NPV
// reads Value::cy(10000) as a rate of 1, since Cur counts ten-thousandths: 0 / 2 + 4 / 4 = 1.
TEST(Financial, ErrorsInTheirOrder) {
  HandlerCall call;
  const auto d = [](double x) { return Value::r8(x); };
  struct Case {
    BuiltinHandler f;
    std::vector<Value> args;
    std::uint16_t error;
  };
  // The code depends on which check fails first. NPV without arguments is IllegalFunctionCall, but
  // with a rate and no array it is TypeMismatch; IRR without arguments is TypeMismatch at once.
  // "Factor 0" means 1 + rate * type, here 1 + 0.1 * -10. In the "never repaid" row, interest of
  // 100 uses up the whole payment of 100.
  const Case cases[] = {
      {builtin_fv, {d(0.1), d(2), d(-100), d(0)}, err::IllegalFunctionCall},  // too few
      {builtin_fv, {d(-1), d(2), d(-100), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_pv, {d(-1.5), d(2), d(-100), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_pmt, {d(0.1), d(0), d(1000), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_pmt, {d(0.1), d(2), d(1000), d(0), d(-10)}, err::IllegalFunctionCall},  // factor 0
      {builtin_nper, {d(0), d(0), d(1000), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_nper, {d(0.1), d(-100), d(1000), d(0), d(0)}, err::IllegalFunctionCall},  // never repaid
      {builtin_nper, {d(0.1), d(-100), d(1000), d(0), d(-10)}, err::IllegalFunctionCall},
      {builtin_ipmt, {d(0.1), d(0), d(2), d(1000), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_ipmt, {d(0.1), d(3), d(2), d(1000), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_ppmt, {d(-1), d(1), d(2), d(1000), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_ppmt, {d(0.1), d(1), d(2), d(1000), d(0)}, err::IllegalFunctionCall},
      {builtin_rate, {d(0), d(-100), d(800), d(0), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_rate, {d(10), d(-100), d(800), d(0), d(0), d(-1)}, err::IllegalFunctionCall},
      {builtin_rate, {d(10), d(-100), d(800), d(0), d(0), d(-0.95)}, err::IllegalFunctionCall},  // x1 <= -1
      {builtin_rate, {d(10), d(100), d(800), d(0), d(0), d(0.1)}, err::IllegalFunctionCall},  // no root
      {builtin_npv, {}, err::IllegalFunctionCall},
      {builtin_npv, {d(0.1)}, err::TypeMismatch},
      {builtin_npv, {d(0.1), d(100)}, err::TypeMismatch},
      {builtin_npv, {d(0.1), dbl_array({})}, err::IllegalFunctionCall},
      {builtin_npv, {d(-1), dbl_array({1})}, err::IllegalFunctionCall},
      {builtin_irr, {}, err::TypeMismatch},
      {builtin_irr, {d(0.1), d(0.1)}, err::TypeMismatch},
      {builtin_irr, {dbl_array({-100, 110})}, err::IllegalFunctionCall},  // no guess
      {builtin_irr, {dbl_array({100, 110}), d(0.1)}, err::IllegalFunctionCall},
      {builtin_irr, {dbl_array({-100, -110}), d(0.1)}, err::IllegalFunctionCall},
      {builtin_irr, {dbl_array({-100, 110}), d(-1)}, err::IllegalFunctionCall},
      {builtin_mirr, {d(0.1), d(0.1), d(0.1)}, err::TypeMismatch},
      {builtin_mirr, {dbl_array({-100, 50, 60}), d(0.1)}, err::IllegalFunctionCall},
      {builtin_mirr, {dbl_array({-100}), d(0.1), d(0.1)}, err::IllegalFunctionCall},
      {builtin_mirr, {dbl_array({100, 50}), d(0.1), d(0.1)}, err::IllegalFunctionCall},  // no negative value
      {builtin_mirr, {dbl_array({-100, -50}), d(0.1), d(0.1)}, err::IllegalFunctionCall},  // no positive value
      {builtin_mirr, {dbl_array({-100, 50}), d(-1), d(0.1)}, err::IllegalFunctionCall},
      {builtin_sln, {d(1000), d(100), Value::str("9")}, err::IllegalFunctionCall},  // a text life counts as 0
      {builtin_sln, {d(1000), d(100)}, err::IllegalFunctionCall},
      {builtin_syd, {d(1000), d(100), d(9), d(10)}, err::IllegalFunctionCall},
      {builtin_syd, {d(1000), d(100), d(0), d(0)}, err::IllegalFunctionCall},
      {builtin_ddb, {d(1000), d(100), d(5), d(6)}, err::IllegalFunctionCall},
      {builtin_ddb, {d(1000), d(100), d(5), d(0.5)}, err::IllegalFunctionCall},
      {builtin_ddb, {d(1000), d(100), d(-5), d(1)}, err::IllegalFunctionCall},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(error_of(call(cases[i].f, cases[i].args)), cases[i].error) << "case " << i;
  // Overflow is no error: PV with a huge n.
  EXPECT_EQ(error_of(call(builtin_pv, {d(0.1), d(1e6), d(-100), d(0), d(0)})), 0);
  // Elements that are not numbers count as 0; a Cur argument is its value.
  EXPECT_EQ(call(builtin_npv, {Value::cy(10000), dbl_array({0, 4})}).value().as_r8(), 1);
}

TEST(Financial, DdbWithHugeLivesAndPeriodsEndsAtOnce) {
  using namespace finance;
  // Over a whole long life the value falls to about 1000 * exp(-2) = 135. That is below a salvage
  // of 200, so nothing is left to write off, but above the 100 of the next check.
  EXPECT_EQ(*ddb(1000, 200, 1e15, 1e15), 0);  // the value reached the salvage long before
  EXPECT_NEAR(*ddb(1000, 100, 1e15, 1e15), 2e-15 * 1000 * std::exp(-2.0), 1e-25);  // it has not
  EXPECT_EQ(*ddb(1000, 100, 1e18, 1), 2e-15);
  EXPECT_EQ(*ddb(1e300, 0, 1e300, 1e6), 2);  // d stays 2 while the value cannot move
  // Single steps of 2 are lost in rounding at 1e300, yet over 1e300 periods the decay must still
  // show, so the result cannot come from repeated subtraction.
  EXPECT_NEAR(*ddb(1e300, 0, 1e300, 1e300), 2 * std::exp(-2.0), 1e-12);
  EXPECT_EQ(*ddb(1000, 100, std::numeric_limits<double>::infinity(), 1e300), 0);
  // The cost is already below the salvage value, so the result is 0 and not a negative amount.
  EXPECT_EQ(*ddb(-1000, 100, 1e12, 5e11), 0);
  // Past the walk limit the closed form continues the walk.
  const double life = 3e6;
  // The expected value comes from a plain walk over all 2,000,000 periods, slow but simple, to
  // compare with the closed form.
  double value = 1000, d = 0;
  for (int k = 1; k <= 2'000'000; ++k) {
    // The inner fmin keeps a step from going below the salvage value; the outer fmax keeps it from
    // turning negative once the value is there.
    d = std::fmax(0.0, std::fmin(2 / life * value, value - 1e-3));
    value -= d;
  }
  EXPECT_NEAR(*ddb(1000, 1e-3, life, 2e6), d, d * 1e-9);
  EXPECT_EQ(*ddb(1000, 900, life, 2e6), 0);  // salvage reached after about 158000 periods
  // The salvage of 0.001 is never reached in this life, so the last period has the uncapped form:
  // the rate 2 / life times what life - 1 reductions have left.
  EXPECT_NEAR(*ddb(1000, 1e-3, life, life), 2 / life * 1000 * std::pow(1 - 2 / life, life - 1), 1e-13);
}

}  // namespace
}  // namespace kqruntime
