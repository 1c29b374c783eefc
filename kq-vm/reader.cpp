// Little-endian byte reading with strict UTF-8 texts.
#include "kq-vm/bytecode.h"

namespace kqvm {

// Every read passes through here. After the first failure all reads return zero or empty and pos_
// stays put, so callers may read several values and check ok() once. pos_ never passes the end, so
// the subtraction cannot wrap, whereas pos_ + n could.
bool ByteReader::need(std::size_t n) {
  if (!ok()) return false;
  if (bytes_.size() - pos_ < n) {
    fail(detail::kUnexpectedEnd);
    return false;
  }
  return true;
}

std::span<const std::uint8_t> ByteReader::bytes(std::size_t n) {
  if (!need(n)) return {};
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t ByteReader::u8() {
  if (!need(1)) return 0;
  return bytes_[pos_++];
}

std::uint16_t ByteReader::u16() {
  if (!need(2)) return 0;
  const std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

std::uint32_t ByteReader::u32() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  // The last byte is the highest: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 4;
  return v;
}

std::uint64_t ByteReader::u64() {
  if (!need(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 8;
  return v;
}

// A byte above 1 fails the reader and returns false, as does a read past the end.
bool ByteReader::boolean() {
  const std::uint8_t b = u8();
  if (ok() && b > 1) fail(detail::kBool);
  return b == 1;
}

std::string ByteReader::text() {
  const std::uint32_t n = u32();
  // The length is checked against what remains before anything is allocated for it.
  auto raw = bytes(n);
  if (!ok()) return {};
  std::string out(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!is_valid_utf8(out)) {
    fail(detail::kUtf8);
    return {};
  }
  return out;
}

// Both fields are consumed for every kind, five bytes in all, even where extra has to be zero.
TypeInit ByteReader::type_init() {
  const std::uint8_t kind = u8();
  const std::uint32_t extra = u32();
  if (!ok()) return {};
  if (kind == static_cast<std::uint8_t>(ValueType::FixedStr)) return {ValueType::FixedStr, extra};
  if (kind == static_cast<std::uint8_t>(ValueType::Udt)) {
    if (extra > 0xFFFF) fail(detail::kTypeInitExtra);
    return {ValueType::Udt, extra};
  }
  // A non-zero extra is reported before an unknown kind.
  if (extra != 0) {
    fail(detail::kTypeInitExtra);
    return {};
  }
  // Apart from the two kinds handled above, 0 to 5 and 8 are accepted.
  if (kind > 5 && kind != 8) {
    fail(detail::kTypeInit);
    return {};
  }
  return {static_cast<ValueType>(kind), 0};
}

// The first byte fixes the length and the range of the second, which shuts out overlong forms: E0
// 80 80 fails because 80 is below A0. C0, C1 and stray continuation bytes match no branch.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }  // nothing above U+10FFFF
    else return false;
    // A sequence cut off by the end is refused before its later bytes are read.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace kqvm
