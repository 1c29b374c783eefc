// Result<T, E>: a value or an error; failures are values, never exceptions.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vexd/assert.h"
#include "vexd/error.h"

namespace vexd {

template <class T, class E = StorageError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>);

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Errors convertible to E (a StorageError where E is OpenError).
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, E> && std::is_convertible_v<U, E> &&
             !std::is_convertible_v<U, T>)
  Result(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  T& checked_value() {
    VEXD_CHECK(v_.index() == 0, "called value() on an error result");
    return std::get<0>(v_);
  }
  E& checked_error() {
    VEXD_CHECK(v_.index() == 1, "called error() on a success result");
    return std::get<1>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, E> && std::is_convertible_v<U, E>)
  Result(U&& error) : e_(E(std::forward<U>(error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { VEXD_CHECK(ok(), "called value() on an error result"); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  E& checked_error() {
    VEXD_CHECK(e_.has_value(), "called error() on a success result");
    return *e_;
  }
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace vexd

#define VEXD_CONCAT_INNER(a, b) a##b
#define VEXD_CONCAT(a, b) VEXD_CONCAT_INNER(a, b)

// Returns the error of expr from the enclosing function.
#define VEXD_TRY(expr)                                    \
  do {                                                    \
    auto&& vexd_try_result = (expr);                      \
    if (!vexd_try_result.ok())                            \
      return std::move(vexd_try_result).error();          \
  } while (0)

// decl = the value of expr, or return its error.
#define VEXD_TRY_ASSIGN(decl, expr) VEXD_TRY_ASSIGN_IMPL(VEXD_CONCAT(vexd_try_, __LINE__), decl, expr)
#define VEXD_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
