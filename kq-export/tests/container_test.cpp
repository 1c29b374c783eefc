// Trailer search, trailer fields, payload bounds, checksum and the hand-over to the loader, on a
// minimal ELF x86-64 header as the executable.
#include "kq-export/tests/test_support.h"

namespace kqexport::testing {
namespace {

constexpr std::uint32_t kElf = kTargetElfX64;

// Builds a container with the given deviations and reads it back for the same target, so the
// result is "ok" or the text of the first check that fails.
std::string bundled_text(const ContainerOptions& options, const Bytes& payload = hello_image()) {
  return read_text(make_container(elf_header(), payload, kElf, options), kElf);
}

TEST(Fnv1a64, KnownValues) {
  const auto of = [](std::string_view s) {
    return fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  // With no input the loop never runs, so the result is the start value itself.
  EXPECT_EQ(of(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(of("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(of("foobar"), 0x85944171f73967e8ULL);
}

TEST(Container, ValidContainerLoadsThePayload) {
  EXPECT_EQ(bundled_text({}), "ok");
  // The smallest payload offset: an executable of exactly 64 bytes.
  EXPECT_EQ(read_text(make_container(elf_header(62, 64), hello_image(), kElf), kElf), "ok");
}

TEST(Container, ZeroPaddingAfterTheTrailer) {
  // The search starts 48 bytes before the end and steps back at most 15. With 16 zero bytes the
  // magic lies one step below the lowest position tried, so 15 is the last count that works.
  for (std::size_t n = 0; n <= 17; ++n) {
    const std::string expected = n <= 15 ? "ok" : std::string(kNoPayload);
    EXPECT_EQ(bundled_text({.after_trailer = Bytes(n, 0)}), expected) << n << " zero bytes";
  }
}

TEST(Container, TrailerNotFound) {
  // In the first three cases the magic is in reach, but a non-zero byte behind the trailer rejects
  // that position and the search runs on to its lower limit. The last two have clean padding and a
  // magic that differs from the exact bytes.
  const struct {
    const char* name;
    ContainerOptions options;
  } cases[] = {
      {"three bytes after the trailer, one non-zero", {.after_trailer = {0, 7, 0}}},
      {"non-zero last byte of 15", {.after_trailer = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"one non-zero byte", {.after_trailer = {0xFF}}},
      {"wrong magic", {.magic = "KQPCODE?"}},
      {"magic in lower case", {.magic = "kqpcode!"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bundled_text(c.options), kNoPayload) << c.name;
  EXPECT_EQ(read_text(elf_header(), kElf), kNoPayload) << "template without payload";
}

TEST(Container, TrailerFieldsInOrder) {
  // Single wrong fields come first, then pairs of wrong fields. Each pair expects the text of the
  // earlier check, which pins the order: container version, runtime version, image version,
  // target, bounds, checksum.
  const struct {
    const char* name;
    ContainerOptions options;
    std::string_view expected;
  } cases[] = {
      {"container version 0", {.container_version = 0}, "Inkompatible Container-Version"},
      {"container version 2", {.container_version = 2}, "Inkompatible Container-Version"},
      {"runtime version 2", {.runtime_version = 2}, "Inkompatible Runtime-Version"},
      {"image version 3", {.image_version = 3}, "Inkompatible KQC-Version"},
      {"image version 5", {.image_version = 5}, "Inkompatible KQC-Version"},
      {"target 4 in the trailer", {.trailer_target = kTargetElfA64}, "Nutzlast-Target passt nicht zum Executable"},
      {"container before runtime version",
       {.container_version = 2, .runtime_version = 2},
       "Inkompatible Container-Version"},
      {"image version before target", {.image_version = 1, .trailer_target = 1}, "Inkompatible KQC-Version"},
      {"target before bounds",
       {.trailer_target = 1, .payload_offset = 0},
       "Nutzlast-Target passt nicht zum Executable"},
      {"bounds before checksum", {.payload_offset = 0, .checksum = 1}, "Ungültige Nutzlastgrenzen"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundled_text(c.options), c.expected) << c.name;
}

TEST(Container, PayloadBounds) {
  // The payload starts at w, right behind the executable, and is x bytes long, so the trailer
  // starts at w + x. The reader accepts an offset and a length only if they end exactly there.
  const std::uint64_t w = elf_header().size();
  const std::uint64_t x = hello_image().size();
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    const char* name;
    // An empty value leaves the field as make_container writes it, so a case can damage one field
    // alone.
    std::optional<std::uint64_t> offset, length;
  } cases[] = {
      {"offset 63 with the length to the trailer", 63, x + w - 63},
      {"offset 0", 0, x + w},
      {"length one short", std::nullopt, x - 1},
      {"length one long", std::nullopt, x + 1},
      {"offset behind the trailer", w + x + 1, 0},
      {"offset and length at the maximum", kMax, kMax},
      {"length that would overflow the end", std::nullopt, kMax - w + 1},
      {"offset that would overflow the end", kMax, x + 1},
  };
  // The two overflow cases expect the bounds text, not the overflow text: the reader subtracts the
  // offset from the trailer position before it adds anything. A length of kMax - w + 1 would make
  // the sum wrap to 0, but it already differs from that distance.
  for (const auto& c : cases)
    EXPECT_EQ(bundled_text({.payload_offset = c.offset, .payload_length = c.length}), "Ungültige Nutzlastgrenzen")
        << c.name;
}

TEST(Container, PayloadOffsetMayLieInsideTheExecutable) {
  // 64 bytes of the executable counted into the payload: the bounds hold, the checksum does not.
  const std::uint64_t x = hello_image().size();
  // The default header is 128 bytes long, so the distance from offset 64 to the trailer is 128 + x
  // - 64 = x + 64, just the length given here.
  EXPECT_EQ(bundled_text({.payload_offset = 64, .payload_length = x + 64}), "Nutzlast-Prüfsumme stimmt nicht");
}

TEST(Container, Checksum) {
  EXPECT_EQ(bundled_text({.checksum = kqbundle::fnv1a64(hello_image()) ^ 1}), "Nutzlast-Prüfsumme stimmt nicht");
  // One flipped bit in the first, a middle and the last byte shows that the hash covers the
  // payload from end to end.
  for (std::size_t at : {std::size_t{0}, hello_image().size() / 2, hello_image().size() - 1}) {
    Bytes exe = make_container(elf_header(), hello_image(), kElf);
    exe[elf_header().size() + at] ^= 0x01;
    EXPECT_EQ(read_text(exe, kElf), "Nutzlast-Prüfsumme stimmt nicht") << "payload byte " << at;
  }
}

TEST(Container, PayloadThatDoesNotLoad) {
  // The stored checksum matches these bytes, so the container checks pass and the loader is the
  // one to refuse; its own text follows the fixed prefix.
  const Bytes not_an_image{'H', 'E', 'L', 'L', 'O', '!', '!', '!'};
  EXPECT_EQ(bundled_text({}, not_an_image), "Eingebettetes Programm nicht ladbar: Keine .kqc-Datei (Magic fehlt)");
  Bytes version5 = hello_image();
  // Changes the version inside the image while the trailer still says 4, so the trailer check
  // passes and the loader reports the 5.
  version5[4] = 5;
  EXPECT_EQ(bundled_text({}, version5),
            "Eingebettetes Programm nicht ladbar: Unbekannte .kqc-Formatversion 5 (unterstützt: 4)");
}

TEST(Container, ZeroLengthPayloadPassesTheChecks) {
  // W = V: the bounds hold and the stored checksum is the FNV-1a start value.
  const Bytes exe = make_container(elf_header(), Bytes{}, kElf);
  // Without padding the trailer is the last 48 bytes of the file.
  const Bytes trailer(exe.end() - 48, exe.end());
  std::uint64_t stored = 0;
  // The checksum is little-endian at trailer bytes 40 to 47, so the loop shifts in the highest
  // byte first.
  for (int i = 7; i >= 0; --i) stored = stored << 8 | trailer[40 + i];
  EXPECT_EQ(stored, 0xcbf29ce484222325ULL);
  EXPECT_EQ(read_text(exe, kElf),
            "Eingebettetes Programm nicht ladbar: Beschädigte .kqc-Datei (unerwartetes Dateiende)");
}

TEST(Container, TheLastTrailerWins) {
  // A bundled program bundled again: the search starts at the end and finds the outer trailer.
  const Bytes inner = make_container(elf_header(), Bytes{'x'}, kElf);
  EXPECT_EQ(read_text(make_container(inner, hello_image(), kElf), kElf), "ok");
}

// 63 bytes fail the size check; 64 pass it and are a complete ELF header, so the reader gets as
// far as the trailer search.
TEST(Container, ShortFiles) {
  EXPECT_EQ(read_text(Bytes{}, kElf), kTruncated);
  EXPECT_EQ(read_text(elf_header(62, 63), kElf), kTruncated);
  EXPECT_EQ(read_text(elf_header(62, 64), kElf), kNoPayload);
}

TEST(Container, WrongKindOfExecutable) {
  // The container is valid, yet a wrong target is refused because the kind is compared before the
  // trailer is searched.
  const Bytes exe = make_container(elf_header(), hello_image(), kElf);
  EXPECT_EQ(read_text(exe, kTargetPe), "Executable-Target passt nicht zum Host");
  EXPECT_EQ(read_text(exe, kTargetElfA64), "Executable-Target passt nicht zum Host");
  Bytes script(64, ' ');
  std::memcpy(script.data(), "#!/bin/sh", 9);
  EXPECT_EQ(read_text(script, kElf), "Unbekanntes natives Zielformat (PE/ELF/Mach-O erwartet)");
  Bytes big_endian_macho(64, 0);
  std::memcpy(big_endian_macho.data(), "\xFE\xED\xFA\xCF", 4);
  EXPECT_EQ(read_text(big_endian_macho, kTargetMachO), "Unbekanntes natives Zielformat (PE/ELF/Mach-O erwartet)");
}

TEST(RuntimeMarker, IsTheSixteenMarkerBytes) {
  EXPECT_EQ(std::string_view(kRuntimeMarker), "KQRT-RUNTIME-v1!");
  // Sixteen characters and the terminating NUL, which the view above leaves out.
  EXPECT_EQ(sizeof kRuntimeMarker, 17u);
}

}  // namespace
}  // namespace kqexport::testing
