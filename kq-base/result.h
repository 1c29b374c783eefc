// Result<T, E>: the value of a fallible call. Failures are values; nothing here throws.
//
// One type for the whole system. value() and error() are checked: reading the alternative that
// is not held is a violated invariant and ends the process through kqbase::fatal.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kq-base/fatal.h"

namespace kqbase {

// Explicit error wrapper: `return Err(code);` where T and E could be confused.
template <class E>
struct Err {
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
    requires std::is_convertible_v<F, E>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  // An error converts implicitly where it cannot be mistaken for a value; where T and E are one
  // type, a plain value is always the value and only Err makes an error.
  template <class U>
    requires(std::is_convertible_v<U, E> && !std::is_convertible_v<U, T>)
  Result(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(checked_value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  T& checked_value() {
    KQ_CHECK(v_.index() == 0, "value() of a failed Result");
    return *std::get_if<0>(&v_);
  }
  E& checked_error() {
    KQ_CHECK(v_.index() == 1, "error() of a successful Result");
    return *std::get_if<1>(&v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
    requires std::is_convertible_v<F, E>
  Result(Err<F> e) : e_(E(std::move(e.error))) {}
  template <class U>
    requires std::is_convertible_v<U, E>
  Result(U&& error) : e_(E(std::forward<U>(error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { KQ_CHECK(ok(), "value() of a failed Result"); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  E& checked_error() {
    KQ_CHECK(e_.has_value(), "error() of a successful Result");
    return *e_;
  }
  std::optional<E> e_;
};

}  // namespace kqbase

#define KQ_CONCAT_INNER(a, b) a##b
#define KQ_CONCAT(a, b) KQ_CONCAT_INNER(a, b)

// Returns the error of expr from the enclosing function.
#define KQ_TRY(expr)                               \
  do {                                             \
    auto&& kq_try_result = (expr);                 \
    if (!kq_try_result.ok())                       \
      return std::move(kq_try_result).error();     \
  } while (0)

// decl = the value of expr, or return its error.
#define KQ_TRY_ASSIGN(decl, expr) KQ_TRY_ASSIGN_IMPL(KQ_CONCAT(kq_try_, __LINE__), decl, expr)
#define KQ_TRY_ASSIGN_IMPL(tmp, decl, expr)       \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  decl = std::move(tmp).value()
