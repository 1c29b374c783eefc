// Helpers shared by the kq-export tests: program images, executables and short result texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kq-export/payload.h"
#include "tools/kqasm/assembler.h"
#include "tools/kqbundle/container.h"

namespace kqexport::testing {

using Bytes = std::vector<std::uint8_t>;
using kqbundle::ContainerOptions;
using kqbundle::make_container;

inline constexpr std::string_view kNoPayload = "Fehlende oder beschädigte eingebettete Nutzlast (leere kqrt-Vorlage)";
inline constexpr std::string_view kTruncated = "Abgeschnittenes natives Format/Nutzlast";

// A one-procedure image whose decoded form the tests can recognise.
inline const Bytes& hello_image() {
  static const Bytes image = [] {
    auto r = kqasm::assemble(
        ".source \"hello.bas\"\n"
        ".proc main\n  Source \"hello.bas\" 1\n  Stmt 1\n  PushStr \"Hello\"\n  Pop\n  End\n.end\n");
    if (!r) ADD_FAILURE() << kqasm::format_error(r.error());
    return r ? r.value() : Bytes{};
  }();
  return image;
}

// "ok" for a payload that loads as hello_image(), else the error text.
inline std::string read_text(std::span<const std::uint8_t> exe, std::uint32_t target) {
  auto r = read_embedded_program(exe, target);
  if (!r) return r.error();
  if (r->procedures.size() != 1 || r->source_files.size() != 1 || r->source_files[0].name != "hello.bas")
    return "loaded something else";
  return "ok";
}

inline void put_at(Bytes& b, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An ELF64 header for x86-64 (or another machine) followed by zeros up to `size` bytes.
inline Bytes elf_header(std::uint16_t machine = 62, std::size_t size = 128) {
  Bytes b(size, 0);
  std::memcpy(b.data(), "\177ELF\x02\x01\x01", 7);
  put_at(b, 16, 2, 2);  // ET_EXEC
  put_at(b, 18, machine, 2);
  put_at(b, 20, 1, 4);
  return b;
}

inline std::optional<Bytes> read_whole(const std::string& path) { return kqbundle::read_file(path); }

// A test executable linked at build time, or a skip with the reason it is missing.
inline std::optional<Bytes> fixture(const std::string& name, std::string* why) {
  const std::string path = std::string(KQ_EXPORT_FIXTURES) + "/" + name;
  if (auto bytes = read_whole(path)) return bytes;
  if (auto failed = read_whole(path + ".failed")) {
    *why = name + " could not be linked on this machine: " + std::string(failed->begin(), failed->end());
  } else {
    *why = name + " was not built (no clang found when the build was configured)";
  }
  return std::nullopt;
}

#define KQ_FIXTURE_OR_SKIP(var, name)               \
  std::string var##_why;                            \
  const auto var##_opt = fixture(name, &var##_why); \
  if (!var##_opt) GTEST_SKIP() << var##_why;        \
  const Bytes& var = *var##_opt

}  // namespace kqexport::testing
