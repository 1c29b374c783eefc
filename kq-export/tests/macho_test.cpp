// The Mach-O load-command walk and the code-signature rules, on Mach-O files built here byte by byte.
#include <algorithm>

#include "kq-export/tests/test_support.h"

namespace kqexport::testing {
namespace {

// walk_text prints command numbers in decimal, so these two show up as 25 and 29 in the expected
// texts.
constexpr std::uint32_t kSegment = 0x19;
constexpr std::uint32_t kSignature = 0x1D;

// Both fields go into the file as given, even a size of 0 or 12 that no valid command has; this is
// how the tests forge broken commands.
struct Command {
  std::uint32_t cmd = 0;
  std::uint32_t size = 8;
  std::vector<std::uint32_t> words = {};  // after cmd and cmdsize; the rest up to size is zero
};

struct MachO {
  std::vector<Command> commands = {};
  // Setting this or sizeofcmds changes only the header field, not the commands written after it,
  // so a test can make header and table disagree.
  std::optional<std::uint32_t> ncmds = {};       // default: the number of commands
  std::optional<std::uint32_t> sizeofcmds = {};  // default: the sum of their sizes
};

// Lays out a 32-byte 64-bit header and then the commands back to back. A `size` beyond that pads
// with zeros; a smaller one cuts nothing off.
Bytes build(const MachO& m, std::size_t size = 0) {
  Bytes b(32, 0);
  std::uint32_t total = 0;
  for (const Command& c : m.commands) total += c.size;
  // put_at stores the low byte first, so the magic lands in the file as CF FA ED FE.
  put_at(b, 0, 0xFEEDFACF, 4);
  put_at(b, 4, 0x0100000C, 4);
  put_at(b, 12, 2, 4);
  put_at(b, 16, m.ncmds.value_or(static_cast<std::uint32_t>(m.commands.size())), 4);
  put_at(b, 20, m.sizeofcmds.value_or(total), 4);
  for (const Command& c : m.commands) {
    const std::size_t at = b.size();
    // A command takes at least the room of its head and words, whatever its size claims, which
    // keeps the writes below inside the buffer. With size 8 and two words it takes 16 bytes, while
    // the default sizeofcmds counts only 8.
    b.resize(at + std::max<std::size_t>(c.size, 8 + 4 * c.words.size()), 0);
    put_at(b, at, c.cmd, 4);
    put_at(b, at + 4, c.size, 4);
    for (std::size_t i = 0; i < c.words.size(); ++i) put_at(b, at + 8 + 4 * i, c.words[i], 4);
  }
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// With no commands build gives exactly the 32 header bytes, so an n below 32 cuts into the header
// itself.
Bytes header_prefix(std::size_t n) {
  Bytes b = build({});
  b.resize(n);
  return b;
}

std::string walk_text(const Bytes& b) {
  auto r = walk_macho_commands(b);
  if (!r) return r.error();
  std::string out;
  for (const MachOCommand& c : *r) out += std::to_string(c.cmd) + "@" + std::to_string(c.offset) + " ";
  return out;
}

TEST(WalkMachOCommands, ListsCommandsInFileOrder) {
  // Each offset is the one before plus that command's size, starting behind the header: 32, 32 +
  // 72 = 104, 104 + 24 = 128.
  EXPECT_EQ(walk_text(build({{{kSegment, 72}, {0x2, 24}, {kSignature, 16}}})), "25@32 2@104 29@128 ");
  EXPECT_EQ(walk_text(build({})), "");
}

TEST(WalkMachOCommands, BrokenTables) {
  const std::string trunc(kTruncated);
  const std::string length = "Ungültige Mach-O-Kommandolänge";
  // The cases padded to 64 bytes keep the file long enough, so that the table's own limits are
  // what fails. A cmdsize of 24, for example, still ends inside the file at 56 but overruns the
  // 16-byte table, which ends at 48.
  const struct {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"23 bytes", header_prefix(23), trunc},
      {"header of 24 bytes", header_prefix(24), trunc},
      {"header of 31 bytes", header_prefix(31), trunc},
      {"table one byte beyond the file", build({{{2, 16}}, std::nullopt, 17}), trunc},
      {"table ending at the end of the file", build({{{2, 16}}}), "2@32 "},
      {"no room for a command head", build({{{2, 16}}, 2}), "Ungültige Mach-O-Ladekommandos"},
      {"huge ncmds", build({{{2, 16}}, 0xFFFFFFFF}), "Ungültige Mach-O-Ladekommandos"},
      {"head of 4 bytes left", build({{{2, 16}}, 2, 20}, 64), "Ungültige Mach-O-Ladekommandos"},
      {"cmdsize 0", build({{{2, 0}}, 1, 16}, 64), length},
      {"cmdsize 4", build({{{2, 4}}, 1, 16}, 64), length},
      {"cmdsize 12", build({{{2, 12}}, 1, 16}, 64), length},
      {"cmdsize past the table", build({{{2, 24}}, 1, 16}, 64), length},
      {"table longer than its commands", build({{{2, 16}}, 1, 24}, 64), "Mach-O-Kommandotabelle unvollständig"},
      {"fewer commands than the table", build({{{2, 16}, {2, 16}}, 1}), "Mach-O-Kommandotabelle unvollständig"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_text(c.bytes), c.expected) << c.name;
}

// A signed Mach-O executable: header and commands, code up to `dataoff`, then `datasize` bytes of
// signature data, and the container inserted in front of the signature data.
struct Signed {
  std::uint32_t cmdsize = 16;
  std::uint32_t signatures = 1;
  // Must lie behind the commands, which end at 32 + 72 + 16 = 120 by default; a smaller value
  // would make the resize in signed_exe cut into them.
  std::uint32_t dataoff = 256;
  std::uint32_t datasize = 32;
};

Bytes signed_exe(const Signed& s) {
  MachO m;
  m.commands.push_back({kSegment, 72, {}});
  for (std::uint32_t i = 0; i < s.signatures; ++i)
    m.commands.push_back({kSignature, s.cmdsize, {s.dataoff, s.datasize}});
  Bytes b = build(m, s.dataoff);
  // The file is already dataoff bytes long here, so the fill value reaches only the signature data
  // and sets it apart from the zeros before it.
  b.resize(s.dataoff + s.datasize, 0xA5);
  return b;
}

TEST(MachOSignature, RegionEndsAtTheSignatureData) {
  const Bytes exe = signed_exe({});
  EXPECT_EQ(read_text(exe, kTargetMachO), kNoPayload) << "template without payload";
  const Bytes bundled = make_container(exe, hello_image(), kTargetMachO);
  EXPECT_EQ(read_text(bundled, kTargetMachO), "ok");
  // Up to 15 zero bytes may stand between the trailer and the signature data, as much as aligning
  // to 16 can need; with 16 the payload is no longer found.
  EXPECT_EQ(read_text(make_container(exe, hello_image(), kTargetMachO, {.after_trailer = Bytes(15, 0)}), kTargetMachO),
            "ok");
  EXPECT_EQ(read_text(make_container(exe, hello_image(), kTargetMachO, {.after_trailer = Bytes(16, 0)}), kTargetMachO),
            kNoPayload);
  EXPECT_EQ(read_text(make_container(exe, hello_image(), kTargetMachO, {.before_signature = false}), kTargetMachO),
            "Daten hinter Mach-O-Signatur");
  // Read as another kind, the signature does not matter: the kind check comes first.
  EXPECT_EQ(read_text(bundled, kTargetElfA64), "Executable-Target passt nicht zum Host");
}

TEST(MachOSignature, BrokenSignatureCommands) {
  // The fifth case breaks two rules at once and pins their order: the duplicate is reported before
  // the wrong cmdsize.
  const struct {
    const char* name;
    Signed s;
    std::string_view expected;
  } cases[] = {
      {"two signatures", {.signatures = 2}, "Doppelte Mach-O-Signatur"},
      {"three signatures", {.signatures = 3}, "Doppelte Mach-O-Signatur"},
      {"cmdsize 24", {.cmdsize = 24}, "Ungültiges Signaturkommando"},
      {"cmdsize 8", {.cmdsize = 8}, "Ungültiges Signaturkommando"},
      {"duplicate before cmdsize", {.cmdsize = 24, .signatures = 2}, "Doppelte Mach-O-Signatur"},
      {"empty signature data at the end", {.datasize = 0}, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_text(make_container(signed_exe(c.s), hello_image(), kTargetMachO), kTargetMachO), c.expected)
        << c.name;
}

TEST(MachOSignature, SignatureDataOffsets) {
  // Without a container: where the region ends decides, and nothing is read outside the file.
  const auto text = [](std::uint32_t dataoff, std::uint32_t datasize, std::size_t size) {
    // The signature is the only command, so the commands end at 32 + 16 = 48 and the rest up to 64
    // is zero.
    Bytes b = build({{{kSignature, 16, {dataoff, datasize}}}}, 64);
    b.resize(size, 0);
    return read_text(b, kTargetMachO);
  };
  EXPECT_EQ(text(40, 24, 64), kNoPayload) << "region shorter than a trailer";
  for (std::uint32_t r = 48; r <= 64; ++r) EXPECT_EQ(text(r, 64 - r, 64), kNoPayload) << "region end " << r;
  EXPECT_EQ(text(0, 64, 64), kNoPayload);
  // The data would end at 65, one byte past the file. The next case, 0xFFFFFFFF + 0, still fits in
  // 32 bits and so also counts as truncated, not as an overflow.
  EXPECT_EQ(text(64, 1, 64), kTruncated);
  EXPECT_EQ(text(0xFFFFFFFF, 0, 64), kTruncated);
  // Here the sum is 2^32, the first value that no longer fits in 32 bits.
  EXPECT_EQ(text(0xFFFFFFFF, 1, 64), "Längenüberlauf");
  EXPECT_EQ(text(32, 0xFFFFFFFF, 64), "Längenüberlauf");
  // The data ends at 63 and leaves one byte behind it, which is enough to be refused.
  EXPECT_EQ(text(32, 31, 64), "Daten hinter Mach-O-Signatur");
}

}  // namespace
}  // namespace kqexport::testing
