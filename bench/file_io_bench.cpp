// File throughput through the built-ins: a sequential file written and read line by line, and a
// random file written and read record by record, as a BASIC compiler emits the statements.
//
//   file_io_bench <case> <directory> [megabytes]
//     cases: write_seq, write_items, read_seq, read_items (seq.txt, lines of 99 characters and LF;
//     write_items prints each line as two computed items, LEFT$(L$, 50); MID$(L$, 51); read_items
//     reads each line as one INPUT # item), write_rand, read_rand (rand.dat, records of 128 bytes);
//     default 100 MB (10^6 bytes each).
//
// Prints "<case> <milliseconds> <bytes>" for the run alone (assembling, loading and building the
// interpreter are not timed). bench/file_io.sh runs it next to cat and dd of the same files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kqtest/scripted_host.h"
#include "kq-runtime/input.h"
#include "kq-vm/bytecode.h"
#include "kq-vm/interp.h"
#include "tools/kqasm/assembler.h"

namespace {

constexpr std::uint64_t kLineBytes = 100;    // 99 characters and LF
constexpr std::uint64_t kRecordBytes = 128;  // FIELD 32 AS R$: 32 characters of 4 bytes

std::string replace(std::string s, const std::string& what, const std::string& with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// Every statement carries SetErl, Source and Stmt as a compiler emits them.
const char* const kWriteSeq = R"(.source "bench.bas"
.global L$ Str
.proc main
  .local I& Lng
  SetErl 1
  Source "bench.bas" 1
  Stmt 1
  PushStr "seq.txt"
  PushInt 1
  PushStr "O"
  PushInt 0
  CallBuiltin OpenFile 4
  SetErl 2
  Source "bench.bas" 1
  Stmt 2
  PushInt 99
  PushStr "x"
  CallBuiltin StringStr 2
  StoreGlobal L$
  SetErl 3
  Source "bench.bas" 1
  Stmt 3
  PushLng 1
  StoreLocal I&
head:
  LoadLocal I&
  PushLng COUNT
  CmpI4 Le
  JumpIfFalse done
  SetErl 4
  Source "bench.bas" 3
  Stmt 4
  PushInt 1
  CallBuiltin SelectPrintChannel 1
  LoadGlobal L$
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  SetErl 5
  Source "bench.bas" 1
  Stmt 5
  LoadLocal I&
  PushLng 1
  AddI4
  StoreLocal I&
  Jump head
done:
  SetErl 6
  Source "bench.bas" 1
  Stmt 6
  PushInt 1
  CallBuiltin CloseFile 1
  End
.end
)";

// DO WHILE NOT EOF(1): LINE INPUT #1, L$: N& = N& + 1: LOOP
const char* const kReadSeq = R"(.source "bench.bas"
.global L$ Str
.global N& Lng
.proc main
  SetErl 1
  Source "bench.bas" 1
  Stmt 1
  PushStr "seq.txt"
  PushInt 1
  PushStr "I"
  PushInt 0
  CallBuiltin OpenFile 4
head:
  SetErl 2
  Source "bench.bas" 1
  Stmt 2
  PushInt 1
  CallBuiltin Eof 1
  NotI2
  JumpIfFalse done
  SetErl 3
  Source "bench.bas" 3
  Stmt 3
  PushInt 1
  MakeRefGlobal L$
  InputFile 1 true
  SetErl 4
  Source "bench.bas" 3
  Stmt 4
  LoadGlobal N&
  PushLng 1
  AddI4
  StoreGlobal N&
  SetErl 5
  Source "bench.bas" 1
  Stmt 5
  Jump head
done:
  SetErl 6
  Source "bench.bas" 1
  Stmt 6
  PushInt 1
  CallBuiltin CloseFile 1
  End
.end
)";

// OPEN "rand.dat" FOR RANDOM AS #1 LEN = 128: FIELD #1, 32 AS R$, then FOR I& = 1 TO COUNT with
// LSET R$ = "record" and PUT #1, I& (write_rand) or GET #1, I& (read_rand).
const char* const kRandom = R"(.source "bench.bas"
.global R$ Str
.proc main
  .local I& Lng
  SetErl 1
  Source "bench.bas" 1
  Stmt 1
  PushStr "rand.dat"
  PushInt 1
  PushStr "R"
  PushInt 128
  CallBuiltin OpenFile 4
  SetErl 2
  Source "bench.bas" 1
  Stmt 2
  PushInt 1
  PushInt 32
  MakeRefGlobal R$
  Field 1
  SetErl 3
  Source "bench.bas" 1
  Stmt 3
  MakeRefGlobal R$
  PushStr "record"
  LsetRset false
  SetErl 4
  Source "bench.bas" 1
  Stmt 4
  PushLng 1
  StoreLocal I&
head:
  LoadLocal I&
  PushLng COUNT
  CmpI4 Le
  JumpIfFalse done
  SetErl 5
  Source "bench.bas" 3
  Stmt 5
  PushInt 1
  LoadLocal I&
  GetPut PUT true 0 0
  SetErl 6
  Source "bench.bas" 1
  Stmt 6
  LoadLocal I&
  PushLng 1
  AddI4
  StoreLocal I&
  Jump head
done:
  SetErl 7
  Source "bench.bas" 1
  Stmt 7
  PushInt 1
  CallBuiltin CloseFile 1
  End
.end
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s write_seq|write_items|read_seq|read_items|write_rand|read_rand <directory> [megabytes]\n",
                 argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const std::uint64_t bytes = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100) * 1000000;
  std::string source;
  std::uint64_t count;
  if (name == "write_seq" || name == "write_items" || name == "read_seq" || name == "read_items") {
    count = bytes / kLineBytes;
    source = replace(name.starts_with("write") ? kWriteSeq : kReadSeq, "COUNT", std::to_string(count));
    if (name == "write_items")
      source = replace(source, "  LoadGlobal L$\n  CallBuiltin PrintItem 1\n",
                       "  LoadGlobal L$\n  PushInt 50\n  CallBuiltin LeftStr 2\n  CallBuiltin PrintItem 1\n"
                       "  LoadGlobal L$\n  PushInt 51\n  PushInt -1\n  CallBuiltin MidStr 3\n  CallBuiltin PrintItem 1\n");
    if (name == "read_items") source = replace(source, "InputFile 1 true", "InputFile 1 false");
  } else if (name == "write_rand" || name == "read_rand") {
    count = bytes / kRecordBytes;
    source = replace(replace(kRandom, "COUNT", std::to_string(count)), "PUT", name == "write_rand" ? "true" : "false");
  } else {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }
  if (::chdir(argv[2]) != 0) {
    std::perror(argv[2]);
    return 2;
  }
  auto image = kqasm::assemble(source);
  if (!image) {
    std::fprintf(stderr, "%s\n", kqasm::format_error(image.error()).c_str());
    return 2;
  }
  auto program = kqvm::load_program(image.value());
  if (!program) {
    std::fprintf(stderr, "load failed: %s\n", program.error().to_string().c_str());
    return 2;
  }
  auto objects = program->objects;
  kqvm::Vm vm(std::move(program).value(), kqruntime::RuntimeContext{}, kqui::FormsState(std::move(objects), 80, 25));
  kqtest::ScriptedHost host;

  const auto start = std::chrono::steady_clock::now();
  kqvm::RunOutcome outcome;
  for (;;) {
    kqvm::RunStatus s = vm.run_slice(host);
    if (s.kind == kqvm::RunStatus::Kind::Outcome) {
      outcome = std::move(s.outcome);
      break;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (outcome.kind != kqvm::RunOutcome::Kind::Ended) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), outcome.to_string().c_str());
    return 1;
  }
  std::uint64_t moved = count * (name.ends_with("rand") ? kRecordBytes : kLineBytes);
  if (name == "read_seq" || name == "read_items") {
    const kqruntime::Value& lines = vm.globals()[1];
    if (!lines.is(kqruntime::Value::Kind::Lng) || static_cast<std::uint64_t>(lines.as_i4()) != count) {
      std::fprintf(stderr, "%s: expected %llu lines\n", name.c_str(), static_cast<unsigned long long>(count));
      return 1;
    }
  }
  std::printf("%s %.3f %llu\n", name.c_str(), ms, static_cast<unsigned long long>(moved));
  return 0;
}
