// The executable-kind reader against real executables: this test's own binary, /bin/ls, and PE32+,
// aarch64 ELF and Mach-O arm64 files linked by clang and lld at build time, plus damaged copies.
#include "kq-export/tests/test_support.h"

#include <algorithm>
#include <functional>

namespace kqexport::testing {
namespace {

// The texts are written out here, so a change of wording in the reader makes these tests fail.
constexpr std::string_view kHostMismatch = "Executable-Target passt nicht zum Host";
constexpr std::string_view kPayloadTarget = "Nutzlast-Target passt nicht zum Executable";

// Turns either outcome into one string, so that a table of cases can expect "kind 3" or an error
// text in the same column.
std::string kind_text(std::span<const std::uint8_t> exe) {
  auto r = detect_executable_kind(exe);
  return r ? "kind " + std::to_string(*r) : r.error();
}

// Reads a little-endian value from the highest byte down. There is no bounds check: the caller
// must know that at + 3 lies inside the bytes.
std::uint32_t u32_of(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

// A damaged copy: `edit` changes the bytes, `expected` is the kind or error text.
struct Damage {
  const char* name;
  // May change the length as well as the content, since the copy is passed as a vector.
  std::function<void(Bytes&)> edit;
  // Owns its text because many expectations are built at run time, such as "kind " plus a number;
  // a view of such a temporary would dangle.
  std::string expected;
};

void expect_damage(const Bytes& exe, const std::vector<Damage>& cases) {
  for (const Damage& c : cases) {
    // A fresh copy for each case keeps the edits from adding up.
    Bytes copy = exe;
    c.edit(copy);
    EXPECT_EQ(kind_text(copy), c.expected) << c.name;
  }
}

// What every real executable must show: its kind, the template text, its own container read back,
// and the two target mismatches.
void expect_round_trip(const Bytes& exe, std::uint32_t kind, std::uint32_t other) {
  EXPECT_EQ(kind_text(exe), "kind " + std::to_string(kind));
  EXPECT_EQ(read_text(exe, kind), kNoPayload) << "template without payload";
  const Bytes bundled = make_container(exe, hello_image(), kind);
  EXPECT_EQ(read_text(bundled, kind), "ok");
  // The reader compares the executable's kind with the target before it looks for a trailer, so
  // the valid container does not matter here.
  EXPECT_EQ(read_text(bundled, other), kHostMismatch);
  // Here the executable's kind does match, and the refusal comes from the target stored in the
  // trailer.
  EXPECT_EQ(read_text(make_container(exe, hello_image(), other), kind), kPayloadTarget);
}

// Meant for n up to the current size; a larger n would extend the copy with zero bytes instead of
// cutting it.
std::function<void(Bytes&)> truncate_to(std::size_t n) {
  return [n](Bytes& b) { b.resize(n); };
}
std::function<void(Bytes&)> set_u8(std::size_t at, std::uint8_t v) {
  return [at, v](Bytes& b) { b[at] = v; };
}
// The last argument of put_at is the width in bytes, 2 here and 4 in set_u32. As in set_u8, the
// position must lie inside the copy.
std::function<void(Bytes&)> set_u16(std::size_t at, std::uint16_t v) {
  return [at, v](Bytes& b) { put_at(b, at, v, 2); };
}
std::function<void(Bytes&)> set_u32(std::size_t at, std::uint32_t v) {
  return [at, v](Bytes& b) { put_at(b, at, v, 4); };
}
// Runs the edits in the order given. That matters when one of them cuts the file: a field behind
// the cut must be written first, while one in front of it, such as the four bytes at 60 in a
// 64-byte file, can be written afterwards.
std::function<void(Bytes&)> both(std::function<void(Bytes&)> first, std::function<void(Bytes&)> second) {
  return [first, second](Bytes& b) {
    first(b);
    second(b);
  };
}

// The file is read once and shared by the tests. A failed read gives an empty vector, which the
// first test below reports.
const Bytes& own_binary() {
  static const Bytes bytes = read_whole("/proc/self/exe").value_or(Bytes{});
  return bytes;
}

TEST(OwnBinary, IsTheNativeKindAndCarriesAContainer) {
  ASSERT_FALSE(own_binary().empty());
  // The PE kind can serve as the other target on both supported CPUs, because native_target() is
  // an ELF kind on each.
  expect_round_trip(own_binary(), native_target(), kTargetPe);
}

TEST(OwnBinary, KeepsTheRuntimeMarker) {
  keep_runtime_marker();
  const std::string_view marker = "KQRT-RUNTIME-v1!";
  EXPECT_NE(std::search(own_binary().begin(), own_binary().end(), marker.begin(), marker.end()), own_binary().end());
}

TEST(SystemBinary, BinLs) {
  const auto ls = read_whole("/bin/ls");
  if (!ls) GTEST_SKIP() << "/bin/ls is not readable here";
  // Expects the system's tools to be built for the same CPU as this test.
  expect_round_trip(*ls, native_target(), kTargetMachO);
}

TEST(ElfKind, DamagedHeaders) {
  // The ELF checks look at the first 20 bytes and at the file size of at least 64, so a 256-byte
  // prefix is enough and keeps the copies small.
  const Bytes header(own_binary().begin(), own_binary().begin() + 256);
  const std::string native = "kind " + std::to_string(native_target());
  const bool x64 = native_target() == kTargetElfX64;
  // Swapping in the machine number of the other supported CPU must give that CPU's kind, not an
  // error, so the expectation depends on the build.
  const std::string other_elf = "kind " + std::to_string(x64 ? kTargetElfA64 : kTargetElfX64);
  const std::string abi = "ELF-System-ABI muss System V/Linux sein";
  const std::string klass = "ELF muss 64-Bit Little Endian sein";
  const std::string type = "ELF muss ausführbar sein";
  // The cases with two defects expect the text of the earlier check: ABI, then class and byte
  // order, then type, then machine. The values 0x0200 and 0x3E00 are a valid type 2 and machine 62
  // with their bytes swapped; read as little-endian they are 512 and 15872 and match nothing.
  expect_damage(header, {
      {"unchanged", [](Bytes&) {}, native},
      {"64 bytes", truncate_to(64), native},
      {"63 bytes", truncate_to(63), std::string(kTruncated)},
      {"OS ABI 3 (Linux)", set_u8(7, 3), native},
      {"OS ABI 1 (HP-UX)", set_u8(7, 1), abi},
      {"OS ABI 9 (FreeBSD)", set_u8(7, 9), abi},
      {"OS ABI 97 (ARM)", set_u8(7, 97), abi},
      {"32-bit class", set_u8(4, 1), klass},
      {"class 0", set_u8(4, 0), klass},
      {"big-endian", set_u8(5, 2), klass},
      {"ident version 0", set_u8(6, 0), klass},
      {"ABI before class", both(set_u8(7, 9), set_u8(4, 1)), abi},
      {"type 2 (executable)", set_u16(16, 2), native},
      {"type 3 (position independent)", set_u16(16, 3), native},
      {"type 1 (relocatable)", set_u16(16, 1), type},
      {"type 4 (core)", set_u16(16, 4), type},
      {"type with the machine bytes swapped in", set_u16(16, 0x0200), type},
      {"class before type", both(set_u8(5, 2), set_u16(16, 1)), klass},
      {"machine 40 (ARM)", set_u16(18, 40), "Nicht unterstützte ELF-Architektur"},
      {"machine 3 (i386)", set_u16(18, 3), "Nicht unterstützte ELF-Architektur"},
      {"machine big-endian 62", set_u16(18, 0x3E00), "Nicht unterstützte ELF-Architektur"},
      {"machine of the other CPU", set_u16(18, x64 ? 183 : 62), other_elf},
      {"type before machine", both(set_u16(16, 1), set_u16(18, 40)), type},
  });
}

TEST(ElfKind, Aarch64Executable) {
  KQ_FIXTURE_OR_SKIP(exe, "elf_aarch64");
  expect_round_trip(exe, kTargetElfA64, kTargetElfX64);
  // Covers the other accepted header values on a real file: OS ABI 3, and type 3 as a two-byte
  // field at offset 16.
  Bytes pie = exe;
  pie[7] = 3;
  put_at(pie, 16, 3, 2);
  EXPECT_EQ(read_text(make_container(pie, hello_image(), kTargetElfA64), kTargetElfA64), "ok");
}

TEST(PeKind, ConsoleExecutable) {
  KQ_FIXTURE_OR_SKIP(exe, "pe_console.exe");
  expect_round_trip(exe, kTargetPe, kTargetElfX64);
}

TEST(PeKind, GuiExecutableAndDll) {
  KQ_FIXTURE_OR_SKIP(gui, "pe_gui.exe");
  EXPECT_EQ(kind_text(gui), "PE muss PE32+ Terminalanwendung sein");
  // A valid container does not help: the kind check fails before the trailer search, so the text
  // is the same as for the bare file.
  EXPECT_EQ(read_text(make_container(gui, hello_image(), kTargetPe), kTargetPe),
            "PE muss PE32+ Terminalanwendung sein");
  KQ_FIXTURE_OR_SKIP(dll, "pe_dll.dll");
  EXPECT_EQ(kind_text(dll), "PE muss Executable statt DLL sein");
  EXPECT_EQ(read_text(make_container(dll, hello_image(), kTargetPe), kTargetPe), "PE muss Executable statt DLL sein");
}

TEST(PeKind, DamagedHeaders) {
  KQ_FIXTURE_OR_SKIP(exe, "pe_console.exe");
  const std::uint32_t pe = u32_of(exe, 60);
  // Below 64 bytes the general size check answers with the same truncation text, so a shorter cut
  // would pass without reaching the PE checks.
  ASSERT_GE(pe + 3, 64u) << "the truncation cases need e_lfanew + 3 >= 64";
  // The last field read ends at pe + 94, so the longest cut below still removes bytes.
  ASSERT_GT(exe.size(), pe + 94);
  const std::string trunc(kTruncated);
  const std::string console = "PE muss PE32+ Terminalanwendung sein";
  const std::string dll = "PE muss Executable statt DLL sein";
  const std::string machine = "PE-Architektur muss amd64 sein";
  // Joined from two little-endian bytes, so that the cases can change one flag and keep the
  // others.
  const std::uint16_t characteristics = static_cast<std::uint16_t>(exe[pe + 22] | exe[pe + 23] << 8);
  // The cuts come in pairs around each size the reader asks for. At pe + 93 the subsystem is
  // incomplete, while pe + 94 is just enough for a kind. An e_lfanew of 0 points at the file's own
  // "MZ", which is present but is no PE signature, so the answer is an invalid format rather than
  // a truncation. The cases with a wrong field and a cut right behind it show that the field is
  // judged before more bytes are required.
  expect_damage(exe, {
      {"signature cut short", truncate_to(pe + 3), trunc},
      {"signature only", truncate_to(pe + 4), trunc},
      {"e_lfanew at the end of the file", set_u32(60, static_cast<std::uint32_t>(exe.size()) - 3), trunc},
      {"e_lfanew 0xFFFFFFFF", set_u32(60, 0xFFFFFFFF), trunc},
      {"e_lfanew 0 (the MZ header)", set_u32(60, 0), "Ungültiges PE-Format"},
      {"signature PE\\0\\1", set_u8(pe + 3, 1), "Ungültiges PE-Format"},
      {"signature pe\\0\\0", set_u8(pe, 'p'), "Ungültiges PE-Format"},
      {"machine cut short", truncate_to(pe + 5), trunc},
      {"machine i386", set_u16(pe + 4, 0x014C), machine},
      {"machine arm64", set_u16(pe + 4, 0xAA64), machine},
      {"machine checked before the rest is there", both(set_u16(pe + 4, 0x014C), truncate_to(pe + 6)), machine},
      {"optional-header magic cut short", truncate_to(pe + 25), trunc},
      {"PE32 magic", set_u16(pe + 24, 0x10B), console},
      {"ROM magic", set_u16(pe + 24, 0x107), console},
      {"magic checked before the rest is there", both(set_u16(pe + 24, 0x10B), truncate_to(pe + 26)), console},
      {"subsystem cut short", truncate_to(pe + 93), trunc},
      {"subsystem read at the last two bytes", truncate_to(pe + 94), "kind 1"},
      {"subsystem 2 (GUI)", set_u16(pe + 92, 2), console},
      {"subsystem 9 (CE GUI)", set_u16(pe + 92, 9), console},
      {"not an executable image", set_u16(pe + 22, characteristics & ~0x0002), dll},
      {"DLL flag", set_u16(pe + 22, characteristics | 0x2000), dll},
      {"subsystem before characteristics", both(set_u16(pe + 92, 2), set_u16(pe + 22, characteristics | 0x2000)),
       console},
      {"MZ alone is enough to try PE", both(truncate_to(64), set_u32(60, 0x1000)), trunc},
  });
}

TEST(MachOKind, SignedAndUnsignedExecutables) {
  KQ_FIXTURE_OR_SKIP(signed_exe, "macho_signed");
  KQ_FIXTURE_OR_SKIP(unsigned_exe, "macho_unsigned");
  // A failed walk also counts as no signature here; for the unsigned file the round trip below
  // still requires the walk to succeed.
  const auto has_signature = [](const Bytes& exe) {
    auto commands = walk_macho_commands(exe);
    return commands &&
           std::any_of(commands->begin(), commands->end(), [](const MachOCommand& c) { return c.cmd == 0x1D; });
  };
  ASSERT_TRUE(has_signature(signed_exe)) << "ld64.lld was expected to sign arm64 output ad hoc";
  ASSERT_FALSE(has_signature(unsigned_exe));
  expect_round_trip(signed_exe, kTargetMachO, kTargetElfA64);
  expect_round_trip(unsigned_exe, kTargetMachO, kTargetPe);
  // Behind the signature data the container is outside the search region.
  const Bytes behind = make_container(signed_exe, hello_image(), kTargetMachO, {.before_signature = false});
  EXPECT_EQ(read_text(behind, kTargetMachO), "Daten hinter Mach-O-Signatur");
}

TEST(MachOKind, DamagedHeadersAndCommandTables) {
  KQ_FIXTURE_OR_SKIP(exe, "macho_unsigned");
  const std::uint32_t ncmds = u32_of(exe, 16);
  const std::uint32_t sizeofcmds = u32_of(exe, 20);
  // The command table starts at 32 and a command's size is its second field, hence 36.
  const std::uint32_t first_size = u32_of(exe, 36);
  const std::string trunc(kTruncated);
  const std::string length = "Ungültige Mach-O-Kommandolänge";
  const std::string incomplete = "Mach-O-Kommandotabelle unvollständig";
  // A table 8 bytes longer leaves a gap after the last command, and one 8 bytes shorter makes the
  // last command reach past the end. One command too many finds no room for its 8-byte head;
  // 0xFFFFFFFF commands fail at the same place. The size 0xFFFFFFF8 is a multiple of 8, so only
  // the table's end rules it out. A first size reduced by 8 is acceptable in itself, but the next
  // head is then read from the tail of the first command, where the size is invalid.
  expect_damage(exe, {
      {"cputype x86_64", set_u32(4, 0x01000007), "Mach-O-Architektur muss arm64 sein"},
      {"cputype arm64_32", set_u32(4, 0x0200000C), "Mach-O-Architektur muss arm64 sein"},
      {"filetype dylib", set_u32(12, 6), "Mach-O muss Executable sein"},
      {"filetype object", set_u32(12, 1), "Mach-O muss Executable sein"},
      {"cputype before filetype", both(set_u32(4, 7), set_u32(12, 6)), "Mach-O-Architektur muss arm64 sein"},
      {"command table beyond the file", set_u32(20, static_cast<std::uint32_t>(exe.size())), trunc},
      {"command table 8 bytes longer", set_u32(20, sizeofcmds + 8), incomplete},
      {"command table 8 bytes shorter", set_u32(20, sizeofcmds - 8), length},
      {"one command fewer", set_u32(16, ncmds - 1), incomplete},
      {"one command more", set_u32(16, ncmds + 1), "Ungültige Mach-O-Ladekommandos"},
      {"ncmds 0xFFFFFFFF", set_u32(16, 0xFFFFFFFF), "Ungültige Mach-O-Ladekommandos"},
      {"first cmdsize 0", set_u32(36, 0), length},
      {"first cmdsize 4", set_u32(36, 4), length},
      {"first cmdsize not a multiple of 8", set_u32(36, first_size + 4), length},
      {"first cmdsize beyond the table", set_u32(36, 0xFFFFFFF8), length},
      {"first cmdsize 8 shorter", set_u32(36, first_size - 8), length},
  });
}

TEST(MachOKind, DamagedSignatureCommand) {
  KQ_FIXTURE_OR_SKIP(exe, "macho_signed");
  auto commands = walk_macho_commands(exe);
  ASSERT_TRUE(commands) << commands.error();
  const auto is_signature = [](const MachOCommand& c) { return c.cmd == 0x1D; };
  const auto sig = std::find_if(commands->begin(), commands->end(), is_signature);
  ASSERT_NE(sig, commands->end());
  // From the start of the command, the data offset is at 8 and the data size at 12.
  const std::size_t u = sig->offset;
  const std::uint32_t dataoff = u32_of(exe, u + 8);
  const std::uint32_t datasize = u32_of(exe, u + 12);
  // Added in 64 bits, so a sum that wraps cannot look equal to the file size.
  ASSERT_EQ(std::uint64_t{dataoff} + datasize, exe.size());
  const Bytes bundled = make_container(exe, hello_image(), kTargetMachO);
  const std::uint32_t moved = u32_of(bundled, u + 8);
  // The container sits in front of the signature data and pushes it back by the payload and the
  // 48-byte trailer, and the command's offset must follow.
  ASSERT_EQ(moved, dataoff + hello_image().size() + 48);

  // The old data offset makes the signature end too early in the longer file. Moving the offset
  // back by one and growing the size by one keeps the end correct, but the search region then cuts
  // off the trailer's last byte. Without a signature command the region runs to the end of the
  // file, and the signature data lies between the trailer and that end. A zero byte after the
  // signature data is refused too: padding is allowed only inside the search region.
  const struct {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string_view expected;
  } cases[] = {
      {"unchanged", [](Bytes&) {}, "ok"},
      {"signature data one byte shorter", set_u32(u + 12, datasize - 1), "Daten hinter Mach-O-Signatur"},
      {"signature data one byte longer", set_u32(u + 12, datasize + 1), kTruncated},
      {"data offset 0xFFFFFFF0", set_u32(u + 8, 0xFFFFFFF0), "Längenüberlauf"},
      {"data size 0xFFFFFFFF", set_u32(u + 12, 0xFFFFFFFF), "Längenüberlauf"},
      {"data offset at the old place", set_u32(u + 8, dataoff), "Daten hinter Mach-O-Signatur"},
      {"data offset one earlier, size one larger", both(set_u32(u + 8, moved - 1), set_u32(u + 12, datasize + 1)),
       kNoPayload},
      {"a second signature command", set_u32(commands->front().offset, 0x1D), "Doppelte Mach-O-Signatur"},
      {"signature command turned into another", set_u32(u, 0x26), kNoPayload},
      {"byte appended after the signature data", [](Bytes& b) { b.push_back(0); }, "Daten hinter Mach-O-Signatur"},
  };
  for (const auto& c : cases) {
    // The edits apply to the bundled file, where the signature command is still at u but its data
    // offset is the moved one.
    Bytes copy = bundled;
    c.edit(copy);
    EXPECT_EQ(read_text(copy, kTargetMachO), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kqexport::testing
