// Result<T, E>: the value of a fallible call. Failures are values; nothing here throws.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace kqruntime {

// Marks a value as a failure, so a Result whose T and E are the same type can still tell the two
// apart.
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
  // Index 0 holds the value and index 1 the error; choosing by index works even when T equals E.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Takes part only when F converts to E, so an unrelated error type is rejected at overload
  // resolution.
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok(); the operators below carry the same precondition.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Moving the value out leaves ok() true.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : failed_(true), error_(E(std::move(e.error))) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // After success this is a value-initialized E, so test ok() first.
  const E& error() const { return error_; }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace kqruntime
