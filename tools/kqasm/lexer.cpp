/*
 * Turns assembler source into tokens and tokens into checked values. tokenize cuts the text at
 * newlines and hands each piece to tokenize_line, which drops comments and blanks; lines left
 * without tokens are not returned. Number tokens keep their spelling until parse_integer or
 * parse_real converts them, because the accepted range depends on where the number stands. A
 * Cursor then walks one Line by position, borrowing it, so the Line must outlive the Cursor.
 * Errors go through fail, which throws a Failure carrying the line number, so no caller checks a
 * status.
 */
#include "tools/kqasm/lexer.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kqasm::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// BASIC type suffixes may end a name.
bool is_name_char(char c) {
  // Tested on characters after the first, so A$B is one name, while a name cannot begin with a
  // suffix character. The dot is left out because tokenize_line decides itself when a dot joins
  // names.
  return is_alnum(c) || c == '$' || c == '%' || c == '&' || c == '!' || c == '#' || c == '@';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the length by range, then spreads six bits into each trailing byte: 0x20AC falls below
// 0x10000 and gives E2 82 AC. The caller caps cp at 0x10FFFF, which fits the four-byte form.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the string literal starting at s[i] == '"'; returns the index after the closing quote.
size_t read_string(std::string_view s, size_t i, int line, std::string& out) {
  ++i;
  while (true) {
    if (i >= s.size()) fail(line, "unterminated string");
    char c = s[i++];
    if (c == '"') return i;
    if (c != '\\') {
      // Semicolons and commas land here as plain text, since the whole literal is consumed before
      // tokenize_line looks for comments or separators.
      out += c;
      continue;
    }
    if (i >= s.size()) fail(line, "unterminated string");
    char e = s[i++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x': {
        int hi = i < s.size() ? hex_value(s[i]) : -1;
        int lo = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) fail(line, "\\x needs two hex digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (i >= s.size() || s[i] != '{') fail(line, "\\u needs the form \\u{hex}");
        ++i;
        uint32_t cp = 0;
        size_t digits = 0;
        // Seven digits fill at most 28 bits, so cp cannot overflow. An eighth digit stops the loop
        // short of the brace and fails below.
        while (i < s.size() && hex_value(s[i]) >= 0 && digits < 7) {
          cp = cp * 16 + static_cast<uint32_t>(hex_value(s[i]));
          ++i;
          ++digits;
        }
        if (digits == 0 || i >= s.size() || s[i] != '}') fail(line, "\\u needs the form \\u{hex}");
        if (cp > 0x10FFFF) fail(line, "\\u code point above 10FFFF");
        ++i;
        append_utf8(out, cp);
        break;
      }
      default:
        fail(line, std::string("unknown escape \\") + e);
    }
  }
}

std::vector<Token> tokenize_line(std::string_view s, int line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A comma counts as a blank, so it separates operands but is not required. Skipping \r lets
    // CRLF files read like LF files.
    if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
      ++i;
    } else if (c == ';') {
      break;
    } else if (c == '"') {
      Token t{Token::Kind::String, {}};
      i = read_string(s, i, line, t.text);
      tokens.push_back(std::move(t));
    } else if (c == '(' || c == ')' || c == ':') {
      tokens.push_back({c == '(' ? Token::Kind::LParen : c == ')' ? Token::Kind::RParen : Token::Kind::Colon,
                        std::string(1, c)});
      ++i;
    } else if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1])) ||
               ((c == '-' || c == '+') && i + 1 < s.size() && (is_alnum(s[i + 1]) || s[i + 1] == '.'))) {
      // Takes letters too and leaves checking to the parsers, so 12abc becomes one Number token
      // that they reject. A signed word such as -inf also becomes a Number, while plain inf is an
      // Ident; parse_real accepts both.
      size_t start = i++;
      while (i < s.size()) {
        char d = s[i];
        // Keeps 1e-5 in one token. In hex e is a digit, so 0x1e-5 ends at the sign and gives 0x1e
        // and -5.
        bool exponent_sign = (d == '-' || d == '+') && (s[i - 1] == 'e' || s[i - 1] == 'E') &&
                             !(s.substr(start).starts_with("0x") || s.substr(start).starts_with("-0x"));
        if (!is_alnum(d) && d != '.' && !exponent_sign) break;
        ++i;
      }
      tokens.push_back({Token::Kind::Number, std::string(s.substr(start, i - start))});
    } else if (is_alpha(c) || (c == '.' && i + 1 < s.size() && is_alpha(s[i + 1]))) {
      // The first character may be a dot, which keeps directives such as .proc as one Ident with
      // the dot in its text.
      size_t start = i++;
      while (i < s.size() && is_name_char(s[i])) ++i;
      // Object.PROPERTY: a dot between two names joins them into one identifier.
      while (c != '.' && i + 1 < s.size() && s[i] == '.' && is_alpha(s[i + 1])) {
        ++i;
        while (i < s.size() && is_name_char(s[i])) ++i;
      }
      tokens.push_back({Token::Kind::Ident, std::string(s.substr(start, i - start))});
    } else {
      fail(line, std::string("unexpected character '") + c + "'");
    }
  }
  return tokens;
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::String: return "a string";
    case Token::Kind::LParen: return "'('";
    case Token::Kind::RParen: return "')'";
    case Token::Kind::Colon: return "':'";
    default: return "'" + t.text + "'";
  }
}

}  // namespace

void fail(int line, std::string message) { throw Failure{AsmError{line, std::move(message)}}; }

std::vector<Line> tokenize(std::string_view source) {
  std::vector<Line> lines;
  int number = 0;
  size_t pos = 0;
  // The <= lets an empty source or the text after a final newline pass through once as an empty
  // line, which is then dropped.
  while (pos <= source.size()) {
    size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    ++number;
    std::vector<Token> tokens = tokenize_line(source.substr(pos, end - pos), number);
    if (!tokens.empty()) lines.push_back({number, std::move(tokens)});
    pos = end + 1;
  }
  return lines;
}

// The 128-bit type lets one function serve both the full uint64 and the full int64 range. The sign
// is split off first, so -0x10 is accepted and gives -16.
__int128 parse_integer(const Token& t, int line, __int128 min, __int128 max) {
  if (t.kind != Token::Kind::Number) fail(line, "expected a number, found " + describe(t));
  std::string_view s = t.text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) fail(line, "number " + t.text + " out of range");
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // 1.5 or 12abc.
  if (ec != std::errc() || end != s.data() + s.size()) fail(line, "not an integer: " + t.text);
  __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (v < min || v > max) {
    auto show = [](__int128 x) {
      return x < 0 ? "-" + std::to_string(static_cast<uint64_t>(-x)) : std::to_string(static_cast<uint64_t>(x));
    };
    fail(line, "number " + t.text + " out of range " + show(min) + ".." + show(max));
  }
  return v;
}

namespace {

template <class F>
F parse_real(const Token& t, int line) {
  std::string_view s = t.text;
  if (t.kind != Token::Kind::Number && t.kind != Token::Kind::Ident)
    fail(line, "expected a number, found " + describe(t));
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  F v;
  if (s == "inf") {
    v = std::numeric_limits<F>::infinity();
  } else if (s == "nan") {
    v = std::numeric_limits<F>::quiet_NaN();
  } else {
    if (t.kind != Token::Kind::Number) fail(line, "expected a number, found " + describe(t));
    // Parses straight into F, so a float is rounded once rather than by way of double. A value
    // outside F's range sets ec and is reported as not a number.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) fail(line, "not a number: " + t.text);
  }
  return negative ? -v : v;
}

}  // namespace

double parse_f64(const Token& t, int line) { return parse_real<double>(t, line); }
float parse_f32(const Token& t, int line) { return parse_real<float>(t, line); }

const Token* Cursor::peek(size_t ahead) const {
  return pos_ + ahead < line_.tokens.size() ? &line_.tokens[pos_ + ahead] : nullptr;
}

// The reference points into the Line and stays valid as long as the Line does. The argument serves
// the error message alone.
const Token& Cursor::next(std::string_view what) {
  if (at_end()) fail(line(), "missing " + std::string(what));
  return line_.tokens[pos_++];
}

// Leaves the position alone on a mismatch, so callers can try one option word after another.
bool Cursor::take(std::string_view word) {
  if (!at_end() && line_.tokens[pos_].is_ident(word)) {
    ++pos_;
    return true;
  }
  return false;
}

void Cursor::expect(Token::Kind kind, std::string_view what) {
  const Token& t = next(what);
  if (t.kind != kind) fail(line(), "expected " + std::string(what) + ", found " + describe(t));
}

std::string Cursor::ident(std::string_view what) {
  const Token& t = next(what);
  if (t.kind != Token::Kind::Ident) fail(line(), "expected " + std::string(what) + ", found " + describe(t));
  return t.text;
}

std::string Cursor::name(std::string_view what) {
  const Token& t = next(what);
  if (t.kind != Token::Kind::Ident && t.kind != Token::Kind::String)
    fail(line(), "expected " + std::string(what) + ", found " + describe(t));
  return t.text;
}

std::string Cursor::string(std::string_view what) {
  const Token& t = next(what);
  if (t.kind != Token::Kind::String) fail(line(), "expected " + std::string(what) + ", found " + describe(t));
  return t.text;
}

__int128 Cursor::integer(std::string_view what, __int128 min, __int128 max) {
  return parse_integer(next(what), line(), min, max);
}

void Cursor::expect_end() {
  if (!at_end()) fail(line(), "unexpected " + describe(line_.tokens[pos_]));
}

}  // namespace kqasm::detail
