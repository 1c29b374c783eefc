// The host: the runtime's only window on the outside world (shell, screen, input, clock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kq-base/result.h"
#include "kq-runtime/errors.h"

namespace kqruntime {

using kqbase::Err;
using kqbase::Result;

class TextScreen;
class Alarm;

// Key modifier bits, shared by Key and Mouse events.
inline constexpr std::uint8_t kModShift = 1;
inline constexpr std::uint8_t kModCtrl = 2;
inline constexpr std::uint8_t kModAlt = 4;

// One input from the host. The alternatives keep this order.
struct InputEvent {
  // One character, or U+0000 followed by one character whose code is the scan code of an
  // extended key.
  struct Key {
    std::string text;
    std::uint8_t modifiers = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // The new terminal size in cells.
  struct Resize {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  // What a mouse event reports; the codes are those of the forms layer's handle_mouse.
  enum class MouseKind : std::uint8_t { Down = 0, Up = 1, Move = 2 };  // Move: a drag or a plain move
  // 1-based cell; buttons 1 left, 2 right, 4 middle, 0 a move without a button.
  struct Mouse {
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    std::uint8_t buttons = 0;
    std::uint8_t modifiers = 0;
    MouseKind kind = MouseKind::Down;
    friend bool operator==(const Mouse&, const Mouse&) = default;
  };
  // Source 1 the interrupt signal, 2 the terminate signal.
  struct Break {
    std::uint8_t source = 1;
    friend bool operator==(const Break&, const Break&) = default;
  };
  // The break key combination typed on the keyboard.
  struct Interrupt {
    friend bool operator==(const Interrupt&, const Interrupt&) = default;
  };
  // No more input will ever come.
  struct EndOfInput {
    friend bool operator==(const EndOfInput&, const EndOfInput&) = default;
  };

  enum class Kind : std::uint8_t { Key, Resize, Mouse, Break, Interrupt, EndOfInput };
  using Variant = std::variant<Key, Resize, Mouse, Break, Interrupt, EndOfInput>;

  Variant value;

  static InputEvent key(std::string text, std::uint8_t modifiers = 0) {
    return {Key{std::move(text), modifiers}};
  }
  static InputEvent resize(std::uint64_t columns, std::uint64_t rows) { return {Resize{columns, rows}}; }
  static InputEvent mouse(std::uint64_t row, std::uint64_t column, std::uint8_t buttons, std::uint8_t modifiers,
                          MouseKind kind) {
    return {Mouse{row, column, buttons, modifiers, kind}};
  }
  static InputEvent break_from(std::uint8_t source) { return {Break{source}}; }
  static InputEvent interrupt() { return {Interrupt{}}; }
  static InputEvent end_of_input() { return {EndOfInput{}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// A shell command's exit code, or a BASIC error (53 when it cannot be started).
using ShellResult = Result<std::int32_t, RuntimeError>;

// The five operations, in this order, and an optional alarm. Every deadline and due time of the
// system is a value on the elapsed_ms scale. Releasing a host is its destructor.
class Host {
 public:
  virtual ~Host() = default;

  virtual ShellResult run_shell(std::string_view command) = 0;
  // Shows the screen as it stands.
  virtual void present(const TextScreen& screen) = 0;
  // Non-blocking returns at once; blocking may wait for input as each host defines.
  virtual std::optional<InputEvent> poll_event(bool blocking) = 0;
  // Waits for input until the deadline (host milliseconds), or for input alone without one.
  virtual std::optional<InputEvent> wait_event(std::optional<std::uint64_t> deadline) = 0;
  // Milliseconds since the host was created; never decreases.
  virtual std::uint64_t elapsed_ms() = 0;
  // An alarm on the elapsed_ms scale, where elapsed_ms is the system's monotonic clock; none for
  // any other clock (a test's), whose readings a check then takes each time.
  virtual Alarm* alarm() { return nullptr; }

 protected:
  Host() = default;
  Host(const Host&) = default;
  Host(Host&&) = default;
  Host& operator=(const Host&) = default;
  Host& operator=(Host&&) = default;
};

}  // namespace kqruntime
