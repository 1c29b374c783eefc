// BASIC run-time error codes and their English messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace kqruntime {

// The message of a code; "Unprintable error" for every code without a text. Never allocates.
std::string_view error_message(std::uint16_t code);

// A BASIC run-time error: the bare classic code, nothing else.
struct RuntimeError {
  std::uint16_t code = 0;

  std::string_view message() const { return error_message(code); }
  std::string to_string() const { return std::string(message()); }
  friend bool operator==(RuntimeError, RuntimeError) = default;
};

inline std::ostream& operator<<(std::ostream& out, RuntimeError e) { return out << e.message(); }

// Codes raised by name in the runtime.
namespace err {
inline constexpr std::uint16_t ReturnWithoutGosub = 3;
inline constexpr std::uint16_t OutOfData = 4;
inline constexpr std::uint16_t IllegalFunctionCall = 5;
inline constexpr std::uint16_t Overflow = 6;
inline constexpr std::uint16_t OutOfMemory = 7;
inline constexpr std::uint16_t LabelNotDefined = 8;
inline constexpr std::uint16_t SubscriptOutOfRange = 9;
inline constexpr std::uint16_t DuplicateDefinition = 10;
inline constexpr std::uint16_t DivisionByZero = 11;
inline constexpr std::uint16_t TypeMismatch = 13;
inline constexpr std::uint16_t OutOfStringSpace = 14;
inline constexpr std::uint16_t NoResume = 19;
inline constexpr std::uint16_t ResumeWithoutError = 20;
inline constexpr std::uint16_t FieldOverflow = 50;
inline constexpr std::uint16_t InternalError = 51;
inline constexpr std::uint16_t BadFileNameOrNumber = 52;
inline constexpr std::uint16_t FileNotFound = 53;
inline constexpr std::uint16_t BadFileMode = 54;
inline constexpr std::uint16_t FileAlreadyOpen = 55;
inline constexpr std::uint16_t DeviceIoError = 57;
inline constexpr std::uint16_t FileAlreadyExists = 58;
inline constexpr std::uint16_t BadRecordLength = 59;
inline constexpr std::uint16_t InputPastEnd = 62;
inline constexpr std::uint16_t BadFileName = 64;
inline constexpr std::uint16_t TooManyFiles = 67;
inline constexpr std::uint16_t PermissionDenied = 70;
inline constexpr std::uint16_t FeatureUnavailable = 73;
inline constexpr std::uint16_t PathNotFound = 76;
}  // namespace err

}  // namespace kqruntime
