// The financial functions behind FV, PV, PMT, NPER, IPMT, PPMT, RATE, NPV, IRR, MIRR, SLN, SYD and
// DDB, in double precision. Money paid out is negative, money received positive. Each returns its
// value, or nothing for BASIC error 5 ("Illegal function call"); an infinite or NaN result is a
// value, not an error.
#pragma once

#include <optional>
#include <span>

namespace kqruntime::finance {

// ((1 + rate)^n - 1) * (1 + rate * type) / rate, and n for a rate of 0 (a NaN rate is not 0).
double annuity_factor(double rate, double n, double type);

std::optional<double> fv(double rate, double nper, double pmt, double pv, double type);
std::optional<double> pv(double rate, double nper, double pmt, double fv, double type);
std::optional<double> pmt(double rate, double nper, double pv, double fv, double type);
std::optional<double> nper(double rate, double pmt, double pv, double fv, double type);

// IPMT and PPMT: the interest and the principal part of the payment in period per. A type other
// than 0 means payments at the start of each period, where period 1 carries no interest.
std::optional<double> annuity_interest_part(double rate, double per, double nper, double pv, double fv,
                                            double type);
std::optional<double> annuity_principal_part(double rate, double per, double nper, double pv, double fv,
                                             double type);

// RATE: the rate per period, found by a secant search from the guess.
std::optional<double> annuity_rate(double nper, double pmt, double pv, double fv, double type, double guess);

// NPV of values at the ends of periods 1, 2, ...
std::optional<double> npv(double rate, std::span<const double> values);
// IRR: the rate at which the values (the first one undiscounted) sum to 0.
std::optional<double> irr(std::span<const double> values, double guess);
std::optional<double> mirr(std::span<const double> values, double finance_rate, double reinvest_rate);

std::optional<double> sln(double cost, double salvage, double life);
std::optional<double> syd(double cost, double salvage, double life, double period);
// Double-declining balance (factor 2); a fractional period counts as its whole part.
std::optional<double> ddb(double cost, double salvage, double life, double period);

}  // namespace kqruntime::finance
