#include "kq-runtime/financial.h"

#include <cmath>
#include <limits>

namespace kqruntime::finance {
namespace {

// The search stops when |f| is this small, and accepts the point it stopped at below kAccepted.
constexpr double kConverged = 1e-9;
constexpr double kAccepted = 1e-6;
constexpr int kMaxNewPoints = 100;

// Secant steps from x0 and x1 towards a root of f; a step to a rate of -1 or below, or a flat
// secant, ends the search at the last point.
template <class F>
std::optional<double> secant_search(F f, double x0, double x1) {
  double f0 = f(x0), f1 = f(x1);
  const auto accept = [](double x, double fx) -> std::optional<double> {
    if (std::fabs(fx) < kAccepted) return x;
    return std::nullopt;
  };
  for (int computed = 0;;) {
    if (std::fabs(f1) < kConverged) return x1;
    if (std::fabs(f1 - f0) < std::numeric_limits<double>::min()) return accept(x1, f1);
    const double x2 = x1 - (x1 - x0) * f1 / (f1 - f0);
    if (x2 <= -1) return accept(x1, f1);
    const double f2 = f(x2);
    if (++computed == kMaxNewPoints) return accept(x2, f2);
    x0 = x1;
    f0 = f1;
    x1 = x2;
    f1 = f2;
  }
}

// The second starting point of RATE and IRR.
double second_point(double guess) { return guess == 0 ? 0.1 : 1.1 * guess; }

// The payment of an annuity, with the checks IPMT and PPMT share.
std::optional<double> checked_payment(double rate, double per, double nper, double pv, double fv, double type) {
  if (!(per >= 1 && per <= nper) || !(rate > -1) || nper == 0) return std::nullopt;
  const double g = annuity_factor(rate, nper, type);
  if (g == 0) return std::nullopt;
  return -(std::pow(1 + rate, nper) * pv + fv) / g;
}

// The interest part of period per of the payment.
double interest_part(double rate, double per, double pv, double payment, double type) {
  if (rate == 0) return 0;
  if (type == 0) {
    const double k = per - 1;
    return rate * -(pv * std::pow(1 + rate, k) + payment * annuity_factor(rate, k, type));
  }
  // Payments at the start: none of period 1 is interest; later periods pay interest on the
  // balance after the previous payment, so that interest and principal add up to the payment.
  if (per == 1) return 0;
  const double k = per - 2;
  return rate * (-(pv * std::pow(1 + rate, k) + payment * annuity_factor(rate, k, type)) - payment);
}

// Beyond this many periods DDB stops walking period by period and takes the closed form.
constexpr double kDdbWalkLimit = 1 << 20;

// The depreciation of one period from the value at its start.
double ddb_step(double rate, double value, double salvage) {
  // fmin takes rate * value when the other operand is NaN; fmax gives 0 for a NaN minimum.
  return std::fmax(0.0, std::fmin(rate * value, value - salvage));
}

}  // namespace

double annuity_factor(double rate, double n, double type) {
  if (rate == 0) return n;
  return (std::pow(1 + rate, n) - 1) * (1 + rate * type) / rate;
}

std::optional<double> fv(double rate, double nper, double pmt, double pv, double type) {
  if (rate <= -1) return std::nullopt;
  return -(pv * std::pow(1 + rate, nper) + pmt * annuity_factor(rate, nper, type));
}

std::optional<double> pv(double rate, double nper, double pmt, double fv, double type) {
  if (rate <= -1) return std::nullopt;
  return -(fv + pmt * annuity_factor(rate, nper, type)) / std::pow(1 + rate, nper);
}

std::optional<double> pmt(double rate, double nper, double pv, double fv, double type) {
  if (rate <= -1 || nper == 0) return std::nullopt;
  const double a = annuity_factor(rate, nper, type);
  if (a == 0) return std::nullopt;
  return -(std::pow(1 + rate, nper) * pv + fv) / a;
}

std::optional<double> nper(double rate, double pmt, double pv, double fv, double type) {
  if (rate <= -1) return std::nullopt;
  if (rate != 0) {
    const double p = pmt * (1 + rate * type);
    const double d = pv * rate + p;
    if (d == 0) return std::nullopt;
    const double q = (p - fv * rate) / d;
    if (q <= 0) return std::nullopt;
    return std::log(q) / std::log(1 + rate);
  }
  if (pmt == 0) return std::nullopt;
  return -(pv + fv) / pmt;
}

std::optional<double> annuity_interest_part(double rate, double per, double nper, double pv, double fv,
                                            double type) {
  const auto payment = checked_payment(rate, per, nper, pv, fv, type);
  if (!payment) return std::nullopt;
  return interest_part(rate, per, pv, *payment, type);
}

std::optional<double> annuity_principal_part(double rate, double per, double nper, double pv, double fv,
                                             double type) {
  const auto payment = checked_payment(rate, per, nper, pv, fv, type);
  if (!payment) return std::nullopt;
  return *payment - interest_part(rate, per, pv, *payment, type);
}

std::optional<double> annuity_rate(double nper, double pmt, double pv, double fv, double type, double guess) {
  if (nper <= 0 || guess <= -1) return std::nullopt;
  const double x1 = second_point(guess);
  if (x1 <= -1) return std::nullopt;
  return secant_search(
      [&](double x) { return pv * std::pow(1 + x, nper) + pmt * annuity_factor(x, nper, type) + fv; }, guess, x1);
}

std::optional<double> npv(double rate, std::span<const double> values) {
  if (values.empty() || rate <= -1) return std::nullopt;
  double sum = 0, divisor = 1;
  for (const double v : values) {
    divisor *= 1 + rate;
    sum += v / divisor;
  }
  return sum;
}

std::optional<double> irr(std::span<const double> values, double guess) {
  bool positive = false, negative = false;
  for (const double v : values) {
    positive = positive || v > 0;
    negative = negative || v < 0;
  }
  if (!positive || !negative || guess <= -1) return std::nullopt;
  const double x1 = second_point(guess);
  if (x1 <= -1) return std::nullopt;
  // Each divisor is its own power, so that no rounding of an earlier one carries into the next.
  const auto f = [&](double x) {
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) sum += values[i] / std::pow(1 + x, static_cast<double>(i));
    return sum;
  };
  return secant_search(f, guess, x1);
}

std::optional<double> mirr(std::span<const double> values, double finance_rate, double reinvest_rate) {
  if (values.size() < 2 || finance_rate <= -1 || reinvest_rate <= -1) return std::nullopt;
  const auto n = static_cast<double>(values.size());
  double s = 0, p = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double power = static_cast<double>(i + 1);
    if (values[i] < 0) s += values[i] / std::pow(1 + finance_rate, power);
    if (values[i] > 0) p += values[i] / std::pow(1 + reinvest_rate, power);
  }
  if (s == 0) return std::nullopt;
  const double m = std::pow(1 + reinvest_rate, n) * -p / ((1 + finance_rate) * s);
  if (m <= 0) return std::nullopt;
  return std::pow(m, 1 / (n - 1)) - 1;
}

std::optional<double> sln(double cost, double salvage, double life) {
  if (life == 0) return std::nullopt;
  return (cost - salvage) / life;
}

std::optional<double> syd(double cost, double salvage, double life, double period) {
  if (!(life > 0) || !(period >= 1 && period <= life)) return std::nullopt;
  return (life - period + 1) * (cost - salvage) * 2 / ((1 + life) * life);
}

std::optional<double> ddb(double cost, double salvage, double life, double period) {
  if (!(life > 0) || !(period >= 1 && period <= life)) return std::nullopt;
  const double rate = 2 / life;
  const double k = std::trunc(period);
  if (k <= kDdbWalkLimit) {
    double value = cost, d = 0;
    for (double j = 1; j <= k; ++j) {
      d = ddb_step(rate, value, salvage);
      const double next = value - d;
      // The value no longer moves (it reached the salvage, or d is lost below its precision):
      // every later period depreciates the same d.
      if (next == value) break;
      value = next;
    }
    return d;
  }
  // Past the walk limit life is above 2^20, so 0 <= rate < 1. While rate * value stays within
  // value - salvage the value shrinks by the factor 1 - rate per period; the first period where it
  // does not takes the value down to the salvage, and every period after it depreciates nothing.
  const double shrink = std::log1p(-rate);
  const auto value_before = [&](double j) { return rate == 0 ? cost : cost * std::exp((j - 1) * shrink); };
  const auto declining = [&](double value) { return !(rate * value > value - salvage); };
  const double at_k = value_before(k);
  if (declining(at_k)) return ddb_step(rate, at_k, salvage);
  if (declining(value_before(k - 1))) return std::fmax(0.0, at_k - salvage);
  return 0.0;
}

}  // namespace kqruntime::finance
