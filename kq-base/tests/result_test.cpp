/*
 * Exercises Result through small integer helpers, then with a move-only value, with one type for
 * value and error, and with reads of the alternative not held.
 */
#include "kq-base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kqbase::Err;
using kqbase::Result;

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return Err(std::string("odd"));
  return n / 2;
}

Result<int, std::string> quarter(int n) {
  KQ_TRY_ASSIGN(int h, half(n));
  // For 6, h is 3 and this call fails, so quarter returns "odd"; for 8 the values are 4, then 2.
  KQ_TRY_ASSIGN(int q, half(h));
  return q;
}

Result<void, int> check_positive(int n) {
  if (n <= 0) return Err(n);
  return {};
}

TEST(Result, HoldsValueOrError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_TRUE(check_positive(1).ok());
  EXPECT_EQ(check_positive(-3).error(), -3);
}

TEST(Result, MovesOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(7));
  // Only the rvalue form of value() yields T&&, which lets the unique_ptr be moved out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Result, SameValueAndErrorTypeNeedsErr) {
  Result<std::string, std::string> value = std::string("found");
  Result<std::string, std::string> error = Err(std::string("missing"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "found");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "missing");
}

TEST(ResultDeath, ReadingTheWrongAlternativeIsFatal) {
  // The pattern is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH({ (void)half(3).value(); }, "value\\(\\) of a failed Result");
  EXPECT_DEATH({ (void)half(2).error(); }, "error\\(\\) of a successful Result");
}

}  // namespace
