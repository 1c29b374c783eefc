// Text assembler for ".kqc" program images; the language is described in tools/kqasm/README.md.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tools/kqasm/image_writer.h"

namespace kqasm {

struct AsmError {
  int line = 0;  // 1-based source line; 0 when no line is to blame
  std::string message;
};

// "line N: message", or the message alone for line 0.
std::string format_error(const AsmError& e);

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(AsmError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const AsmError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AsmError> v_;
};

// The source turned into a writer with the description and every override it names, so that a test
// can adjust it further before writing.
Result<ImageWriter> assemble_writer(std::string_view source);
// The source turned into image bytes.
Result<Bytes> assemble(std::string_view source);

}  // namespace kqasm
