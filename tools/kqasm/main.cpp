// kqasm input.kqs -o output.kqc
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/kqasm/assembler.h"

namespace {

int usage() {
  std::cerr << "usage: kqasm input.kqs -o output.kqc\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A second -o, or one with no path after it, matches neither branch and ends in the usage
    // text.
    if (a == "-o" && i + 1 < argc && output.empty()) {
      output = argv[++i];
    } else if (input.empty() && !a.empty() && a[0] != '-') {
      input = a;
    } else {
      return usage();
    }
  }
  if (input.empty() || output.empty()) return usage();

  // Binary mode passes the bytes unchanged; the lexer skips \r between tokens itself.
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << "kqasm: cannot read " << input << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();

  kqasm::Result<kqasm::Bytes> image = kqasm::assemble(text.str());
  if (!image) {
    const kqasm::AsmError& e = image.error();
    std::cerr << input << ":" << e.line << ": " << e.message << "\n";
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.value().data()), static_cast<std::streamsize>(image.value().size()));
  // Closing flushes the buffer, so a write that fails late, such as on a full disk, shows in the
  // state tested next.
  out.close();
  if (!out) {
    std::cerr << "kqasm: cannot write " << output << "\n";
    // Keeps a partly written image from being taken for a good one.
    std::remove(output.c_str());
    return 1;
  }
  return 0;
}
