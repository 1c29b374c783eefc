// The file table and its channels: opening by mode, the error translation, record and byte
// access, sequential reading with its line ends, and writes that reach the file at once.
#include "kq-runtime/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "kq-runtime/tests/file_fixture.h"

namespace kqruntime {
namespace {

using testing::InScratchDirectory;
using testing::file_text;
using testing::write_file;
namespace fs = std::filesystem;
using FileTableTest = InScratchDirectory;

std::uint16_t code_of(const kqbase::Result<void, RuntimeError>& r) { return r ? 0 : r.error().code; }

TEST_F(FileTableTest, OpenChecksNumbersAndTranslatesRefusals) {
  FileTable& t = ctx.files;
  write_file("x.txt", "abc");
  fs::create_directory("sub");
  EXPECT_EQ(code_of(t.open(0, "x.txt", FileMode::Input, 1)), 52);
  EXPECT_EQ(code_of(t.open(-3, "x.txt", FileMode::Input, 1)), 52);
  EXPECT_EQ(code_of(t.open(1, "x.txt", FileMode::Input, 1)), 0);
  EXPECT_EQ(code_of(t.open(1, "other.txt", FileMode::Output, 1)), 55);
  EXPECT_EQ(t.find(1)->path(), "x.txt");  // the open file is untouched
  EXPECT_FALSE(fs::exists("other.txt"));
  EXPECT_EQ(code_of(t.open(2, "missing.txt", FileMode::Input, 1)), 53);
  EXPECT_EQ(code_of(t.open(2, "nodir/missing.txt", FileMode::Input, 1)), 76);
  EXPECT_EQ(code_of(t.open(2, "nodir\\missing.txt", FileMode::Input, 1)), 76);
  EXPECT_EQ(code_of(t.open(2, "x.txt/y", FileMode::Input, 1)), 76);  // a file as directory
  EXPECT_EQ(code_of(t.open(2, "sub", FileMode::Input, 1)), 70);
  EXPECT_EQ(code_of(t.open(2, "sub", FileMode::Output, 1)), 70);
  EXPECT_EQ(code_of(t.open(2, "sub\\new.txt", FileMode::Output, 1)), 0);  // "\" separates
  EXPECT_TRUE(fs::exists("sub/new.txt"));
  // A record buffer beyond the bound is refused before anything is opened.
  EXPECT_EQ(code_of(t.open(3, "big.dat", FileMode::Random, 2147483647)), 7);
  EXPECT_FALSE(fs::exists("big.dat"));
  EXPECT_EQ(t.find(3), nullptr);
}

TEST_F(FileTableTest, ModesKeepOrTruncateAndSetRecordLength) {
  FileTable& t = ctx.files;
  for (const char* name : {"o.txt", "a.txt", "r.txt", "b.txt"}) write_file(name, "keep");
  ASSERT_EQ(code_of(t.open(1, "o.txt", FileMode::Output, 50)), 0);
  ASSERT_EQ(code_of(t.open(2, "a.txt", FileMode::Append, 50)), 0);
  ASSERT_EQ(code_of(t.open(3, "r.txt", FileMode::Random, 50)), 0);
  ASSERT_EQ(code_of(t.open(4, "b.txt", FileMode::Binary, 50)), 0);
  EXPECT_EQ(file_text("o.txt"), "");
  EXPECT_EQ(file_text("a.txt"), "keep");
  EXPECT_EQ(file_text("r.txt"), "keep");
  EXPECT_EQ(t.find(1)->record_length(), 1u);
  EXPECT_EQ(t.find(3)->record_length(), 50u);
  EXPECT_EQ(t.find(3)->record_buffer, std::vector<std::uint8_t>(50, ' '));
  EXPECT_EQ(t.find(4)->record_length(), 1u);
  ASSERT_TRUE(t.find(2)->write_text("+more"));
  t.remove(2);
  EXPECT_EQ(file_text("a.txt"), "keep+more");
  t.remove(7);  // not open: nothing happens
  EXPECT_NE(t.find(1), nullptr);
}

TEST_F(FileTableTest, RecordsAndBytes) {
  write_file("r.dat", "0123456789ABCDEFGHIJklmno");  // 25 bytes
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "r.dat", FileMode::Random, 10));
  FileChannel& r = *t.find(1);
  ASSERT_TRUE(r.get_record(3));
  EXPECT_EQ(std::string(r.record_buffer.begin(), r.record_buffer.end()), "klmno     ");
  EXPECT_EQ(r.position, 4u);
  ASSERT_TRUE(r.get_record(4));
  EXPECT_EQ(std::string(r.record_buffer.begin(), r.record_buffer.end()), std::string(10, ' '));
  EXPECT_EQ(r.position, 5u);

  ASSERT_TRUE(t.open(2, "r.dat", FileMode::Binary, 1));
  FileChannel& b = *t.find(2);
  auto past = b.read_at(24, 4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, 62);
  EXPECT_EQ(b.position, 1u);
  auto two = b.read_at(24, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(std::string(two->begin(), two->end()), "no");
  EXPECT_EQ(b.position, 26u);

  ASSERT_TRUE(t.open(3, "empty.dat", FileMode::Random, 10));
  FileChannel& e = *t.find(3);
  e.record_buffer.assign(10, 'x');
  ASSERT_TRUE(e.put_record(5));
  EXPECT_EQ(e.position, 6u);
  EXPECT_EQ(fs::file_size("empty.dat"), 50u);
  const std::uint8_t bytes[] = {'A', 'B'};
  ASSERT_TRUE(b.put_at(5, bytes));
  EXPECT_EQ(file_text("r.dat").substr(0, 8), "0123AB67");
}

TEST_F(FileTableTest, SequentialReadingCountsEveryByte) {
  write_file("s.txt", "ab\r\ncd\ref\n\rgh");
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "s.txt", FileMode::Input, 1));
  FileChannel& f = *t.find(1);
  std::vector<std::string> lines;
  std::vector<std::uint64_t> positions;
  for (;;) {
    auto line = f.read_line(1000);
    ASSERT_TRUE(line);
    if (!*line) break;
    lines.emplace_back(**line);
    positions.push_back(f.position);
  }
  // CR LF is one line end, a lone CR one, LF CR two.
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "ef", "", "gh"}));
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{5, 8, 11, 12, 14}));
  auto end = f.input_at_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);

  // A line longer than the bound is error 7, not an unbounded buffer.
  write_file("long.txt", std::string(20000, 'x'));
  ASSERT_TRUE(t.open(2, "long.txt", FileMode::Input, 1));
  auto too_long = t.find(2)->read_line(10000);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, 7);

  // Byte by byte, with the CR LF rule.
  write_file("b.txt", "x\r\ny");
  ASSERT_TRUE(t.open(3, "b.txt", FileMode::Input, 1));
  FileChannel& g = *t.find(3);
  EXPECT_EQ(*g.fill_buf(), 'x');
  const int cr = *g.fill_buf();
  EXPECT_EQ(cr, '\r');
  ASSERT_TRUE(g.skip_lf_after_cr(cr));
  EXPECT_EQ(g.position, 4u);
  EXPECT_EQ(*g.fill_buf(), 'y');
  EXPECT_EQ(*g.fill_buf(), FileChannel::kEndOfFile);
  EXPECT_EQ(g.position, 5u);
}

TEST_F(FileTableTest, LinesAcrossReadAheadRefills) {
  // Lines that cross the 8192-byte boundary, and a CR LF split by it.
  std::string contents(8191, 'a');
  contents += "\r\nb";
  contents += std::string(20000, 'c') + "\n";
  write_file("r.txt", contents);
  ASSERT_TRUE(ctx.files.open(1, "r.txt", FileMode::Input, 1));
  FileChannel& f = *ctx.files.find(1);
  auto first = f.read_line(100000);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, std::string(8191, 'a'));
  EXPECT_EQ(f.position, 8194u);
  auto second = f.read_line(100000);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "b" + std::string(20000, 'c'));
  auto end = f.read_line(100000);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Random access reads and writes the file at every GET and PUT: two channels of one file and a
// writer outside the table (as another process) see each other's records and sizes at once, in
// every order of steps.
TEST_F(FileTableTest, RecordsAreSharedWithOtherOpenersAtEveryStatement) {
  enum class Who { One, Two, Outside };
  enum class Op { Put, Get, Size };
  struct Step {
    Who who;
    Op op;
    std::uint64_t record;
    char fill;            // Put: the record's bytes; Get: the bytes expected (' ' past the end)
    std::uint64_t size;   // Size: the file's size expected
  };
  const Step steps[] = {
      {Who::One, Op::Put, 2, 'a', 0},      {Who::Two, Op::Get, 2, 'a', 0},     // PUT, then GET elsewhere
      {Who::Two, Op::Get, 1, '\0', 0},     {Who::One, Op::Size, 0, 0, 8},      // the gap before record 2
      {Who::One, Op::Get, 2, 'a', 0},      {Who::Outside, Op::Put, 2, 'b', 0}, // read, changed outside,
      {Who::One, Op::Get, 2, 'b', 0},      {Who::One, Op::Get, 3, ' ', 0},     // read again; past the end
      {Who::Outside, Op::Put, 3, 'c', 0},  {Who::One, Op::Get, 3, 'c', 0},
      {Who::Two, Op::Put, 9, 'd', 0},      {Who::One, Op::Size, 0, 0, 36},     // PUT past the end, LOF
      {Who::Outside, Op::Size, 0, 0, 36},  {Who::One, Op::Put, 2, 'e', 0},
      {Who::Outside, Op::Get, 2, 'e', 0},  {Who::Two, Op::Get, 2, 'e', 0},
      {Who::Two, Op::Put, 2, 'f', 0},      {Who::One, Op::Get, 2, 'f', 0},     // PUT then GET, both ways
  };
  constexpr std::uint64_t kLength = 4;
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "shared.dat", FileMode::Random, kLength));
  ASSERT_TRUE(t.open(2, "shared.dat", FileMode::Random, kLength));
  const int outside = ::open("shared.dat", O_RDWR);
  ASSERT_GE(outside, 0);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const std::string bytes(kLength, s.fill);
    const off_t at = static_cast<off_t>((s.record - 1) * kLength);
    if (s.who == Who::Outside) {
      if (s.op == Op::Put) {
        ASSERT_EQ(::pwrite(outside, bytes.data(), kLength, at), ssize_t(kLength));
      } else if (s.op == Op::Get) {
        std::string got(kLength, '?');
        ASSERT_EQ(::pread(outside, got.data(), kLength, at), ssize_t(kLength));
        EXPECT_EQ(got, bytes);
      } else {
        EXPECT_EQ(fs::file_size("shared.dat"), s.size);
      }
      continue;
    }
    FileChannel& c = *t.find(s.who == Who::One ? 1 : 2);
    if (s.op == Op::Put) {
      c.record_buffer.assign(bytes.begin(), bytes.end());
      ASSERT_TRUE(c.put_record(s.record));
    } else if (s.op == Op::Get) {
      ASSERT_TRUE(c.get_record(s.record));
      EXPECT_EQ(std::string(c.record_buffer.begin(), c.record_buffer.end()), bytes);
    } else {
      EXPECT_EQ(*c.file_size(), s.size);
    }
    if (s.op != Op::Size) {
      EXPECT_EQ(c.position, s.record + 1);
    }
  }
  ::close(outside);
}

// read_line against its definition, fill_buf byte by byte with the CR LF rule, on contents made of
// few kinds of bytes (lines of every length, CR-only and LF-only runs, ends at the buffer's edge),
// with single bytes taken and SEEKs in between.
TEST_F(FileTableTest, LinesMatchTheBytewiseDefinition) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::string contents(random() % 30000, 'a');
    const char* const kinds[] = {"a\n", "a\r", "aaaaaaaa\r\n", "\n\r"};
    const char* const mix = kinds[round % 4];
    for (char& c : contents) c = random() % 5 == 0 ? mix[random() % std::strlen(mix)] : 'a' + random() % 3;
    write_file("m.txt", contents);
    ASSERT_TRUE(ctx.files.open(1, "m.txt", FileMode::Input, 1));
    ASSERT_TRUE(ctx.files.open(2, "m.txt", FileMode::Input, 1));
    FileChannel& fast = *ctx.files.find(1);
    FileChannel& slow = *ctx.files.find(2);
    for (int step = 0;; ++step) {
      const unsigned what = random() % 1000;
      if (what == 0) {
        const std::uint64_t p = 1 + random() % (contents.size() + 2);
        ASSERT_TRUE(fast.seek_handle(p));
        ASSERT_TRUE(slow.seek_handle(p));
        fast.position = slow.position = p;
        continue;
      }
      if (what < 50) {
        EXPECT_EQ(*fast.fill_buf(), *slow.fill_buf());
        continue;
      }
      auto line = fast.read_line(100000);
      ASSERT_TRUE(line);
      std::string expected;
      int b;
      while ((b = *slow.fill_buf()) != FileChannel::kEndOfFile && b != '\r' && b != '\n') expected += char(b);
      ASSERT_TRUE(slow.skip_lf_after_cr(b));
      if (!*line) {
        EXPECT_TRUE(expected.empty() && b == FileChannel::kEndOfFile) << "round " << round << " step " << step;
        break;
      }
      ASSERT_EQ(**line, expected) << "round " << round << " step " << step;
      ASSERT_EQ(fast.position, slow.position) << "round " << round << " step " << step;
    }
    ctx.files.clear();
  }
}

// The channel a number names is the one open under it now: never one closed or of another table.
TEST_F(FileTableTest, LookupsFollowCloseAndReopen) {
  write_file("a.txt", "a");
  write_file("b.txt", "b");
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "a.txt", FileMode::Input, 1));
  EXPECT_EQ(t.find(1)->path(), "a.txt");
  t.remove(1);
  EXPECT_EQ(t.find(1), nullptr);
  ASSERT_TRUE(t.open(1, "b.txt", FileMode::Input, 1));
  EXPECT_EQ(t.find(1)->path(), "b.txt");
  t.clear();
  EXPECT_EQ(t.find(1), nullptr);
  ASSERT_TRUE(t.open(1, "a.txt", FileMode::Input, 1));
  EXPECT_NE(t.find(1), nullptr);
  FileTable moved = std::move(t);
  EXPECT_EQ(moved.find(1)->path(), "a.txt");
  t = FileTable{};
  EXPECT_EQ(t.find(1), nullptr);
  moved = FileTable{};
  EXPECT_EQ(moved.find(1), nullptr);
}

TEST_F(FileTableTest, WritesAreSeenByEveryOtherReaderAtOnce) {
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "w.txt", FileMode::Output, 1));
  ASSERT_TRUE(t.find(1)->write_text("first\n"));
  EXPECT_EQ(file_text("w.txt"), "first\n");  // another process sees it while the file is open
  ASSERT_TRUE(t.open(2, "w.txt", FileMode::Input, 1));
  ASSERT_TRUE(t.find(1)->write_text("second\n"));
  auto a = t.find(2)->read_line(100);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "first");
  auto b = t.find(2)->read_line(100);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, "second");
  ASSERT_TRUE(t.find(1)->write_text("third"));
  EXPECT_EQ(*t.find(1)->file_size(), 18u);
  const std::string big(200000, 'z');
  ASSERT_TRUE(t.find(1)->write_text("<"));
  ASSERT_TRUE(t.find(1)->write_text(big));
  ASSERT_TRUE(t.find(1)->write_text(">"));
  EXPECT_EQ(file_text("w.txt"), "first\nsecond\nthird<" + big + ">");
}

// A second OPEN FOR OUTPUT of a file empties what the first channel wrote before it; nothing of
// it comes back later.
TEST_F(FileTableTest, ASecondOpenForOutputEmptiesWhatWasWrittenBefore) {
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "s.txt", FileMode::Output, 1));
  ASSERT_TRUE(t.find(1)->write_text("first\n"));
  ASSERT_TRUE(t.open(2, "s.txt", FileMode::Output, 1));
  EXPECT_EQ(file_text("s.txt"), "");
  ASSERT_TRUE(t.find(2)->write_text("2nd"));
  t.remove(1);
  t.remove(2);
  EXPECT_EQ(file_text("s.txt"), "2nd");
}

// Two Append channels of one file take their texts in the order they were written.
TEST_F(FileTableTest, AppendChannelsInterleaveInWritingOrder) {
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "log.txt", FileMode::Append, 1));
  ASSERT_TRUE(t.open(2, "log.txt", FileMode::Append, 1));
  for (const char* text : {"a ", "b ", "c ", "d ", "e ", "f"})
    ASSERT_TRUE(t.find(text[0] % 2 ? 1 : 2)->write_text(text));
  EXPECT_EQ(file_text("log.txt"), "a b c d e f");
}

// A failed write is the error of that write; the close after it has nothing left to report.
TEST_F(FileTableTest, WriteFailuresAreTheWritersOwn) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FileTable& t = ctx.files;
  ASSERT_TRUE(t.open(1, "/dev/full", FileMode::Output, 1));
  ASSERT_TRUE(t.open(2, "ok.txt", FileMode::Output, 1));
  EXPECT_EQ(code_of(t.find(1)->write_text("lost")), 57);
  EXPECT_EQ(code_of(t.find(2)->write_text("kept")), 0);
  EXPECT_EQ(code_of(t.find(1)->write_text("")), 0);  // nothing to write
  EXPECT_EQ(file_text("ok.txt"), "kept");
  t.remove(1);
  EXPECT_EQ(t.find(1), nullptr);
  t.clear();
  EXPECT_EQ(file_text("ok.txt"), "kept");
}

TEST_F(FileTableTest, RenameNeverReplacesATarget) {
  write_file("a", "a");
  write_file("b", "b");
  EXPECT_EQ(rename_without_replacing("a", "b"), EEXIST);
  EXPECT_EQ(file_text("a") + file_text("b"), "ab");
  fs::create_directory("d");
  EXPECT_EQ(rename_without_replacing("a", "d"), EEXIST);
  EXPECT_EQ(rename_without_replacing("a", "c"), 0);
  EXPECT_EQ(file_text("c"), "a");
  EXPECT_FALSE(fs::exists("a"));
  EXPECT_EQ(rename_without_replacing("d", "e"), 0);
  EXPECT_TRUE(fs::is_directory("e"));
  EXPECT_EQ(rename_without_replacing("missing", "x"), ENOENT);
}

TEST(FileErrors, Translation) {
  EXPECT_EQ(io_error_code(ENOENT), 53);
  EXPECT_EQ(io_error_code(EACCES), 70);
  EXPECT_EQ(io_error_code(EEXIST), 58);
  EXPECT_EQ(io_error_code(ENOTDIR), 76);
  EXPECT_EQ(io_error_code(ENOSPC), 57);
  EXPECT_EQ(io_error_code(ENOTEMPTY), 57);
  EXPECT_EQ(open_error_code(ENOENT, "plain.txt"), 53);
  EXPECT_EQ(open_error_code(ENOENT, "/no/such/dir/x"), 76);
  EXPECT_EQ(open_error_code(ENOENT, "/x"), 53);  // the root exists
  EXPECT_EQ(file_mode_code(FileMode::Append), 8);
  EXPECT_EQ(file_mode_code(FileMode::Binary), 32);
}

}  // namespace
}  // namespace kqruntime
