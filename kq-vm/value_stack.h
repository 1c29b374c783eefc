// A stack of values in storage of its own: the interpreter's operand stack and its list of local
// slots. Contiguous and grown geometrically like a vector, but its top is a plain pointer that the
// burst loop keeps in a register (top(), set_top()), and room beyond the top can be reserved ahead
// (reserve_room()), so that pushes between two checks need no capacity test.
//
// Cells from top() to the end of the storage hold no value; a cell below top() always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <iterator>
#include <utility>
#include <vector>

#include "kq-base/fatal.h"
#include "kq-runtime/value.h"

namespace kqvm {

class ValueStack {
  using Value = kqruntime::Value;

 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    clear();
    ::operator delete(base_);
  }

  std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }
  bool empty() const { return top_ == base_; }
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - base_); }
  std::size_t room() const { return static_cast<std::size_t>(end_ - top_); }
  std::size_t room_bytes() const {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(end_) - reinterpret_cast<const char*>(top_));
  }

  Value* data() { return base_; }
  const Value* data() const { return base_; }
  Value* begin() { return base_; }
  Value* end() { return top_; }
  const Value* begin() const { return base_; }
  const Value* end() const { return top_; }
  Value& operator[](std::size_t i) { return base_[i]; }
  const Value& operator[](std::size_t i) const { return base_[i]; }
  Value& back() { return top_[-1]; }
  const Value& back() const { return top_[-1]; }

  void push_back(const Value& v) {
    if (top_ == end_) {
      Value copy(v);  // v may live in this stack
      grow(1);
      ::new (top_++) Value(std::move(copy));
      return;
    }
    ::new (top_++) Value(v);
  }
  void push_back(Value&& v) {
    if (top_ == end_) {
      Value moved(std::move(v));
      grow(1);
      ::new (top_++) Value(std::move(moved));
      return;
    }
    ::new (top_++) Value(std::move(v));
  }
  Value& emplace_back() {
    if (top_ == end_) grow(1);
    return *::new (top_++) Value();
  }
  void pop_back() { (--top_)->~Value(); }
  void clear() { truncate(0); }
  // Shrinks to n values (releasing those above), or grows with Empty values.
  void resize(std::size_t n) {
    if (n <= size()) return truncate(n);
    reserve_room(n - size());
    while (size() < n) ::new (top_++) Value();
  }
  void truncate(std::size_t n) {
    Value* keep = base_ + n;
    while (top_ > keep) (--top_)->~Value();
  }
  // Puts v at index i, moving the values from i up by one.
  void insert(std::size_t i, Value v) {
    KQ_CHECK(i <= size(), "Einfügen außerhalb des Stapels");
    reserve_room(1);
    ::new (top_) Value();
    for (Value* p = top_; p > base_ + i; --p) *p = std::move(p[-1]);
    base_[i] = std::move(v);
    ++top_;
  }

  // The values moved out into a list, leaving the stack empty; and a list's values put back on an
  // empty stack (the debugger's snapshot of the operand stack).
  std::vector<Value> take_all() {
    std::vector<Value> out(std::make_move_iterator(begin()), std::make_move_iterator(end()));
    clear();
    return out;
  }
  void put_all(std::vector<Value> values) {
    KQ_CHECK(empty(), "Stapel beim Zurücklegen nicht leer");
    reserve_room(values.size());
    for (Value& v : values) ::new (top_++) Value(std::move(v));
  }

  // At least n cells free beyond the top.
  void reserve_room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - top_) < n) grow(n);
  }

  // The burst loop's view: it moves the top itself, constructing and destroying the values.
  Value* top() const { return top_; }
  void set_top(Value* top) { top_ = top; }

 private:
  void grow(std::size_t n) {
    const std::size_t used = size();
    std::size_t cap = capacity() < 16 ? 16 : capacity() * 2;
    while (cap - used < n) cap *= 2;
    Value* fresh = static_cast<Value*>(::operator new(cap * sizeof(Value)));
    for (std::size_t i = 0; i < used; ++i) {
      ::new (fresh + i) Value(std::move(base_[i]));
      base_[i].~Value();
    }
    ::operator delete(base_);
    base_ = fresh;
    top_ = fresh + used;
    end_ = fresh + cap;
  }

  Value* base_ = nullptr;
  Value* top_ = nullptr;
  Value* end_ = nullptr;
};

}  // namespace kqvm
