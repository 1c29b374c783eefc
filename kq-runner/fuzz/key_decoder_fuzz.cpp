// The key decoder over arbitrary terminal bytes, fed in arbitrary pieces at arbitrary times: it
// never fails, every event it gives is well formed, and nothing stays held past the timeout.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kq-runner/key_decoder.h"

namespace {

using kqruntime::InputEvent;

void check(const InputEvent& e) {
  if (const auto* k = e.get_if<InputEvent::Key>()) {
    if (k->text.empty() || k->modifiers > 7) std::abort();
    if (k->text[0] == '\0') {
      if (k->text.size() != 2) std::abort();
      return;
    }
    const auto* s = reinterpret_cast<const std::uint8_t*>(k->text.data());
    std::size_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, k->text.size(), c);
    if (c < 0 || i != k->text.size()) std::abort();
  } else if (const auto* m = e.get_if<InputEvent::Mouse>()) {
    if (m->row == 0 || m->column == 0 || m->kind > InputEvent::MouseKind::Move || m->modifiers > 7) std::abort();
  } else if (!e.is<InputEvent::Interrupt>()) {
    std::abort();
  }
}

}  // namespace

// Byte 2k is the length of piece k (mod 16), byte 2k + 1 how many milliseconds pass before it;
// the pieces are the rest of the input in order.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t header = std::min<std::size_t>(size / 2, 32) & ~std::size_t{1};
  std::string_view bytes(reinterpret_cast<const char*>(data) + header, size - header);
  kqrunner::KeyDecoder decoder;
  std::uint64_t now = 0;
  std::size_t h = 0;
  while (!bytes.empty()) {
    std::size_t n = bytes.size();
    if (h + 1 < header) {
      n = std::min<std::size_t>(n, data[h] % 16 + 1);
      now += data[h + 1] % 64;
      h += 2;
    }
    decoder.feed(bytes.substr(0, n), now);
    bytes.remove_prefix(n);
    while (auto e = decoder.next(now)) check(*e);
  }
  now += kqrunner::KeyDecoder::kEscapeTimeoutMs;
  while (auto e = decoder.next(now)) check(*e);
  if (decoder.hold_deadline()) std::abort();
  return 0;
}
