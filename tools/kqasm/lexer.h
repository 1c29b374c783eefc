// Tokens and literal values of the assembler's source language. Internal to the assembler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kqasm/assembler.h"

namespace kqasm::detail {

// Raised inside the assembler and turned into its error result at its entry point; it never leaves it.
struct Failure {
  AsmError error;
};

[[noreturn]] void fail(int line, std::string message);

struct Token {
  enum class Kind : uint8_t { Ident, Number, String, LParen, RParen, Colon };
  Kind kind;
  std::string text;  // identifier or number as written; a string's decoded bytes

  bool is_ident(std::string_view word) const { return kind == Kind::Ident && text == word; }
};

struct Line {
  int number;
  std::vector<Token> tokens;
};

// Splits the source into lines of tokens; empty and comment-only lines are dropped.
std::vector<Line> tokenize(std::string_view source);

// Integer literal (decimal or 0x hex, optional sign) within [min, max].
__int128 parse_integer(const Token& t, int line, __int128 min, __int128 max);
double parse_f64(const Token& t, int line);
float parse_f32(const Token& t, int line);

// Reads a line's tokens left to right; every shortfall fails with the line number.
class Cursor {
 public:
  explicit Cursor(const Line& line) : line_(line) {}

  int line() const { return line_.number; }
  bool at_end() const { return pos_ >= line_.tokens.size(); }
  const Token* peek(size_t ahead = 0) const;
  const Token& next(std::string_view what);
  // Consumes the next token when it is the identifier `word`.
  bool take(std::string_view word);
  void expect(Token::Kind kind, std::string_view what);
  std::string ident(std::string_view what);
  // An identifier or a string literal.
  std::string name(std::string_view what);
  std::string string(std::string_view what);
  __int128 integer(std::string_view what, __int128 min, __int128 max);
  void expect_end();

 private:
  const Line& line_;
  size_t pos_ = 0;
};

}  // namespace kqasm::detail
