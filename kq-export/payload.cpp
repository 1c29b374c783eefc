// Container search and checks, and the hand-over of the payload to the program-image loader.
#include "kq-export/payload.h"

#include <algorithm>
#include <cstring>

#include "kq-export/detail.h"

namespace kqexport {

using namespace detail;

const char kRuntimeMarker[17] = "KQRT-RUNTIME-v1!";

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kCodeSignature = 0x1D;  // LC_CODE_SIGNATURE
constexpr std::size_t kMaxPadding = 15;

Err<std::string> fail(std::string_view text) { return Err(std::string(text)); }

// End of the region that holds the container: the file's end, or for a signed Mach-O the start of
// the signature data, which must run to the end of the file.
Result<std::uint64_t, std::string> search_end(Bytes exe, std::uint32_t target) {
  if (target != kTargetMachO) return std::uint64_t{exe.size()};
  auto commands = walk_macho_commands(exe);
  if (!commands) return Err(commands.error());

  const MachOCommand* signature = nullptr;
  for (const MachOCommand& c : *commands) {
    if (c.cmd != kCodeSignature) continue;
    if (signature) return fail(kDuplicateSignature);
    signature = &c;
  }
  if (!signature) return std::uint64_t{exe.size()};

  const std::uint64_t u = signature->offset;
  std::uint64_t head_end = 0;
  if (__builtin_add_overflow(u, 8, &head_end)) return fail(kOverflow);
  if (head_end > exe.size()) return fail(kTruncated);
  if (u32_at(exe, u + 4) != 16) return fail(kSignatureCommand);
  if (!holds(exe, u + 8, 8)) return fail(kTruncated);
  const std::uint32_t dataoff = u32_at(exe, u + 8);
  const std::uint32_t datasize = u32_at(exe, u + 12);
  // The command's fields are u32, and so is their sum.
  std::uint32_t data_end = 0;
  if (__builtin_add_overflow(dataoff, datasize, &data_end)) return fail(kOverflow);
  if (data_end > exe.size()) return fail(kTruncated);
  if (data_end != exe.size()) return fail(kDataAfterSignature);
  return std::uint64_t{dataoff};
}

// Trailer start: the latest V in [r-63, r-48] with the magic at V and only zero bytes from V+48 to r.
Result<std::uint64_t, std::string> find_trailer(Bytes exe, std::uint64_t r) {
  if (r < kTrailerSize) return fail(kNoPayload);
  const std::uint64_t lowest = r >= kTrailerSize + kMaxPadding ? r - kTrailerSize - kMaxPadding : 0;
  for (std::uint64_t v = r - kTrailerSize;; --v) {
    const auto after = exe.subspan(v + kTrailerSize, r - v - kTrailerSize);
    if (std::memcmp(exe.data() + v, "KQPCODE!", 8) == 0 &&
        std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0; }))
      return v;
    if (v == lowest) break;
  }
  return fail(kNoPayload);
}

// Steps before the loader: the payload bytes of a verified container.
Result<Bytes, std::string> find_payload(Bytes exe, std::uint32_t target) {
  if (exe.size() < 64) return fail(kTruncated);
  auto kind = detect_executable_kind(exe);
  if (!kind) return Err(kind.error());
  if (*kind != target) return fail(kHostMismatch);

  auto r = search_end(exe, target);
  if (!r) return Err(r.error());
  auto found = find_trailer(exe, *r);
  if (!found) return Err(found.error());
  const std::uint64_t v = *found;

  // The trailer lies before r, so these reads are in the file; the checks keep that explicit.
  const auto field_u32 = [&](std::uint64_t at, std::uint32_t want, std::string_view text) -> Result<void, std::string> {
    if (!holds(exe, v + at, 4)) return fail(kTruncated);
    if (u32_at(exe, v + at) != want) return fail(text);
    return {};
  };
  if (auto c = field_u32(8, kContainerVersion, kBadContainerVersion); !c) return Err(c.error());
  if (auto c = field_u32(12, kRuntimeVersion, kBadRuntimeVersion); !c) return Err(c.error());
  if (auto c = field_u32(16, kqvm::kImageVersion, kBadImageVersion); !c) return Err(c.error());
  if (auto c = field_u32(20, target, kPayloadTarget); !c) return Err(c.error());

  if (!holds(exe, v + 24, 24)) return fail(kTruncated);
  const std::uint64_t w = u64_at(exe, v + 24);
  const std::uint64_t x = u64_at(exe, v + 32);
  if (w < kMinPayloadOffset || v < w || v - w != x) return fail(kPayloadBounds);
  std::uint64_t payload_end = 0;
  if (__builtin_add_overflow(w, x, &payload_end)) return fail(kOverflow);
  if (payload_end > exe.size()) return fail(kTruncated);

  const Bytes payload = exe.subspan(w, x);
  if (fnv1a64(payload) != u64_at(exe, v + 40)) return fail(kChecksum);
  return payload;
}

}  // namespace

std::uint64_t fnv1a64(Bytes bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Result<kqvm::Program, std::string> read_embedded_program(Bytes exe, std::uint32_t target) {
  auto payload = find_payload(exe, target);
  if (!payload) return Err(payload.error());
  auto program = kqvm::load_program(*payload);
  if (!program) return Err(std::string(kNotLoadable) + program.error().to_string());
  return std::move(program).value();
}

}  // namespace kqexport
