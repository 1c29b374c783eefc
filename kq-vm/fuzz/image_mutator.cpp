// The layout of an image as far as mutation needs it, and the mutations.
#include "image_mutator.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "kq-runtime/builtin_ids.h"
#include "kq-vm/bytecode.h"

namespace kqvm_fuzz {
namespace {

using kqvm::ByteReader;
using kqvm::Instr;
using kqvm::Op;
using kqvm::OperandKind;
using Bytes = std::vector<std::uint8_t>;
using Rng = std::minstd_rand;

// Mutates a fuzz input, as a rule at the level of instructions, constants and events rather than
// raw bytes. mutate_input makes one to three steps; each parses the buffer into a Layout of
// absolute positions, draws a mutation and lets it rewrite the buffer. Edits that can change a
// length go through splice, which corrects the length fields and the section table. A Layout
// describes the bytes before the edit, so it serves one edit and is read again at the next step.
// An input that does not parse goes whole to the caller's byte mutator.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kSectionEntrySize = 12;
constexpr std::size_t kSectionCount = 9;
// The array of 5 holds four characters and the closing NUL of the literal. The first character
// lands in the lowest byte, so the result compares directly with what get_u32 reads.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
constexpr std::uint32_t kProc = fourcc("PROC");
constexpr std::uint32_t kCons = fourcc("CONS");

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Section {
  std::uint32_t kind = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// One procedure's code: where its count and length fields are, and where each instruction starts
// (the last entry is the end of the code).
struct Code {
  std::size_t count_at = 0;
  std::size_t length_at = 0;
  std::vector<std::size_t> starts;
  std::vector<Instr> instrs;
};

// One constant: length_at is the position in the buffer of its u32 length, and the text itself
// starts 4 bytes later.
struct Text {
  std::size_t length_at = 0;
  std::size_t size = 0;
};

// sections keeps the order of the table, so an index into it also names the table row that splice
// must correct. After a successful read_layout procs is not empty, but a procedure in it may have
// no instructions.
struct Layout {
  std::array<Section, kSectionCount> sections{};
  std::size_t proc = 0;  // index into sections
  std::size_t cons = 0;
  std::vector<Code> procs;
  std::vector<Text> constants;
  std::size_t end = 0;  // of the image
};

// Code 6 carries a u32 and code 7 a u16; other codes carry nothing. Taking the wrong number of
// bytes would shift the reads that follow.
void skip_signature(ByteReader& r) {
  const std::uint8_t code = r.u8();
  if (code == 6) r.u32();
  if (code == 7) r.u16();
}

// Walks over the fields of each procedure to stay in step and records only where its code is.
// Reader positions count from the start of the section, so s.offset is added to make them
// positions in the buffer. On failure out may be partly filled; read_layout then drops it.
bool read_procs(const Bytes& b, const Section& s, Layout& out) {
  ByteReader r(std::span<const std::uint8_t>(b).subspan(s.offset, s.size));
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    r.text();
    r.u16();
    r.u8();
    const std::uint32_t params = r.u32();
    for (std::uint32_t p = 0; p < params && r.ok(); ++p) {
      r.text();
      skip_signature(r);
      r.u8();
      r.u8();
    }
    if (r.u8() == 1) skip_signature(r);
    r.u16();
    const std::uint32_t locals = r.u32();
    for (std::uint32_t l = 0; l < locals && r.ok(); ++l) {
      r.bytes(5);
      r.text();
    }
    Code code;
    code.count_at = s.offset + r.position();
    const std::uint32_t count = r.u32();
    code.length_at = s.offset + r.position();
    const std::uint32_t length = r.u32();
    const std::size_t begin = s.offset + r.position();
    const auto bytes = r.bytes(length);
    if (!r.ok()) return false;
    ByteReader c(bytes);
    for (std::uint32_t k = 0; k < count; ++k) {
      code.starts.push_back(begin + c.position());
      auto in = kqvm::decode_instr(c);
      if (!in) return false;
      code.instrs.push_back(*in);
    }
    // The instructions must fill the declared length exactly, or their starts would not meet the
    // end that is pushed next.
    if (c.remaining() != 0) return false;
    code.starts.push_back(begin + length);
    out.procs.push_back(std::move(code));
  }
  // An empty procedure list is refused because the mutators draw an index below procs.size(),
  // which needs at least one.
  return r.ok() && r.remaining() == 0 && !out.procs.empty();
}

// Unlike read_procs, this accepts bytes left over after the last entry and also an empty list,
// which mutate_constant checks for.
bool read_constants(const Bytes& b, const Section& s, Layout& out) {
  ByteReader r(std::span<const std::uint8_t>(b).subspan(s.offset, s.size));
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    const std::size_t at = s.offset + r.position();
    const std::uint32_t size = r.u32();
    r.bytes(size);
    out.constants.push_back({at, size});
  }
  return r.ok();
}

std::optional<Layout> read_layout(const Bytes& b) {
  // The size test comes first, since get_u32 reads without a bounds check.
  if (b.size() < kHeaderSize + kSectionCount * kSectionEntrySize || get_u32(b, 0) != fourcc("KQC\0")) return {};
  Layout out;
  bool have_proc = false, have_cons = false;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const std::size_t e = kHeaderSize + i * kSectionEntrySize;
    Section s{get_u32(b, e), get_u32(b, e + 4), get_u32(b, e + 8)};
    // Where image_end merely clamps a section that runs past the input, the parse fails here,
    // because subspan needs its range inside the buffer.
    if (std::uint64_t{s.offset} + s.size > b.size()) return {};
    out.sections[i] = s;
    if (s.kind == kProc) out.proc = i, have_proc = true;
    if (s.kind == kCons) out.cons = i, have_cons = true;
  }
  if (!have_proc || !have_cons) return {};
  if (!read_procs(b, out.sections[out.proc], out) || !read_constants(b, out.sections[out.cons], out)) return {};
  out.end = image_end(b);
  return out;
}

// Replaces b[at, at + remove) inside section `section` by `insert`, keeping the section table
// right and adding the change of length to each of `lengths` (u32 fields before `at`).
void splice(Bytes& b, const Layout& layout, std::size_t section, std::size_t at, std::size_t remove,
            std::span<const std::uint8_t> insert, std::initializer_list<std::size_t> lengths) {
  // Example: 5 bytes in place of a 3-byte instruction give delta 2, so the code length and the
  // section size grow by 2 and the sections behind move on by 2. A shorter insert gives a negative
  // delta, hence the signed type.
  const auto delta = static_cast<std::int64_t>(insert.size()) - static_cast<std::int64_t>(remove);
  // The fields lie before `at`, so the erase and insert below do not move them.
  for (std::size_t field : lengths) put_u32(b, field, static_cast<std::uint32_t>(get_u32(b, field) + delta));
  const std::uint32_t moved_from = layout.sections[section].offset;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const std::size_t e = kHeaderSize + i * kSectionEntrySize;
    const Section& s = layout.sections[i];
    // New sizes and offsets are computed from the Layout, which still has the old values. Sections
    // that start before the edited one keep their offset.
    if (i == section) put_u32(b, e + 8, static_cast<std::uint32_t>(s.size + delta));
    else if (s.offset > moved_from) put_u32(b, e + 4, static_cast<std::uint32_t>(s.offset + delta));
  }
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + remove));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
}

// from must not be empty. Callers name T because it cannot be deduced from an array or a vector.
template <class T>
const T& pick(Rng& rng, std::span<const T> from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}
// n must be at least 1: with 0, the upper bound n - 1 would wrap to the largest size_t.
std::size_t below(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

std::uint64_t width_mask(OperandKind k) {
  // Shifting a 64-bit value by 64 is undefined, so an 8-byte operand gets all ones directly; a
  // 2-byte one gets 0xFFFF.
  const std::size_t bits = 8 * kqvm::operand_width(k);
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

constexpr std::int64_t kInterestingInts[] = {
    0, 1, 2, 3, 4, 7, 8, 10, 15, 16, 31, 32, 63, 64, 100, 127, 128, 255, 256, 1000, 4096, 32767, 32768, 65535,
    65536, -1, -2, -128, -32768, 1 << 20, 1 << 26, 2147483647, -2147483647 - 1, std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::int64_t>::min()};
constexpr double kInterestingReals[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 1e10, -1e10, 3.4e38, 1e308, -1e308,
                                        32767.5, 2147483648.0, 1e-45, 5e-324,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
constexpr float kInterestingSingles[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.5f, 1e10f, 3.4e38f, -3.4e38f, 32767.5f,
                                         2147483648.0f, 1e-45f, std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN()};

// A new value for operand i, which keeps the instruction decodable or is retried by the caller.
std::uint64_t new_operand(Rng& rng, const Layout& layout, const Instr& in, std::size_t i) {
  const OperandKind k = kqvm::op_info(in.op).operands[i];
  const std::uint64_t mask = width_mask(k);
  switch (k) {
    case OperandKind::Bool: return in.args[i] ^ 1;
    case OperandKind::Cmp: return below(rng, 6);
    case OperandKind::F32: return kqvm::operand_bits(pick<float>(rng, kInterestingSingles));
    case OperandKind::F64: return kqvm::operand_bits(pick<double>(rng, kInterestingReals));
    case OperandKind::Type: {
      const auto kind = static_cast<kqruntime::ValueType>(below(rng, 9));
      // Only FixedStr and Udt get an extra value, the other kinds 0. The draw is narrowed to 32
      // bits, so -1 becomes 0xFFFFFFFF.
      const std::uint32_t extra = kind == kqruntime::ValueType::FixedStr || kind == kqruntime::ValueType::Udt
                                      ? static_cast<std::uint32_t>(pick<std::int64_t>(rng, kInterestingInts))
                                      : 0;
      return kqvm::operand_bits(kqruntime::TypeInit{kind, extra});
    }
    default: break;
  }
  switch (below(rng, 5)) {
    case 0: {  // a neighbour
      // Moves the value up or down by 1 to 4. The mask makes it wrap within the operand's width: 0
      // - 1 in two bytes is 0xFFFF.
      const std::int64_t step = static_cast<std::int64_t>(below(rng, 4)) + 1;
      return (in.args[i] + static_cast<std::uint64_t>(below(rng, 2) ? step : -step)) & mask;
    }
    case 1: return static_cast<std::uint64_t>(pick<std::int64_t>(rng, kInterestingInts)) & mask;
    case 2: {  // the same operand of another instruction with this opcode, else any of this kind
      // Up to eight instructions of one procedure are tried. A hit needs no mask, since the same
      // opcode has the same operand kind at i. Without a hit the value is 0 to 15.
      const Code& code = layout.procs[below(rng, layout.procs.size())];
      for (std::size_t tries = 0; tries < 8 && !code.instrs.empty(); ++tries) {
        const Instr& other = code.instrs[below(rng, code.instrs.size())];
        if (other.op == in.op) return other.args[i];
      }
      return below(rng, 16);
    }
    case 3:
      if (in.op == Op::CallBuiltin && i == 0) return below(rng, kqruntime::kBuiltinCount);
      return below(rng, 16);
    default: return std::uniform_int_distribution<std::uint64_t>()(rng) & mask;
  }
}

// Any instruction, its operands borrowed from `from` where they fit and made decodable.
Instr new_instr(Rng& rng, const Layout& layout, const Instr& from, std::optional<std::size_t> same_size) {
  // One byte for the opcode plus the operand widths, to be compared with the distance between two
  // entries of starts.
  const auto size_of = [](Op op) {
    std::size_t n = 1;
    const kqvm::OpInfo& info = kqvm::op_info(op);
    for (std::size_t i = 0; i < info.operand_count; ++i) n += kqvm::operand_width(info.operands[i]);
    return n;
  };
  std::vector<Op> candidates;
  for (std::size_t o = 0; o < kqvm::kInstrCount; ++o) {
    const Op op = static_cast<Op>(o);
    if (!same_size || size_of(op) == *same_size) candidates.push_back(op);
  }
  Instr out = from;
  out.op = pick<Op>(rng, candidates);
  const kqvm::OpInfo& info = kqvm::op_info(out.op);
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    // The old value may come from a wider operand, so it is cut first: 0x12345 becomes 0x2345 in
    // two bytes. If the instruction is then not decodable, up to eight new values are tried. They
    // can all fail, which is why mutate_opcode checks the result again.
    out.args[i] &= width_mask(info.operands[i]);
    for (int tries = 0; tries < 8 && !kqvm::instr_decodable(out); ++tries) out.args[i] = new_operand(rng, layout, out, i);
  }
  return out;
}

Bytes encoded(const Instr& in) {
  Bytes out;
  kqvm::encode_instr(in, out);
  return out;
}

struct Place {
  std::size_t proc;
  std::size_t index;
};
// Draws a procedure, then an instruction in it, so an instruction of a short procedure comes up
// more often than one of a long procedure. Eight draws of procedures without instructions give
// nullopt, even if another procedure has some.
std::optional<Place> any_instr(Rng& rng, const Layout& layout) {
  for (int tries = 0; tries < 8; ++tries) {
    const std::size_t p = below(rng, layout.procs.size());
    if (!layout.procs[p].instrs.empty()) return Place{p, below(rng, layout.procs[p].instrs.size())};
  }
  return std::nullopt;
}

// Overwrites the instruction at `at` by `in`, whatever its size.
void replace_instr(Bytes& b, const Layout& layout, Place at, const Instr& in) {
  const Code& code = layout.procs[at.proc];
  // starts has one entry more than instrs, so index + 1 is valid for the last instruction too. The
  // instruction count stays; only the code length follows the new size.
  const std::size_t begin = code.starts[at.index], end = code.starts[at.index + 1];
  splice(b, layout, layout.proc, begin, end - begin, encoded(in), {code.length_at});
}

bool mutate_operand(Rng& rng, Bytes& b, const Layout& layout) {
  // An instruction without operands, or a value that does not decode, costs one try. The work is
  // done on a copy, so b is untouched until a value is accepted.
  for (int tries = 0; tries < 8; ++tries) {
    const auto at = any_instr(rng, layout);
    if (!at) return false;
    Instr in = layout.procs[at->proc].instrs[at->index];
    const std::size_t n = kqvm::op_info(in.op).operand_count;
    if (n == 0) continue;
    const std::size_t i = below(rng, n);
    in.args[i] = new_operand(rng, layout, in, i);
    if (!kqvm::instr_decodable(in)) continue;
    replace_instr(b, layout, *at, in);
    return true;
  }
  return false;
}

// With keep_size the candidates are limited to opcodes of the old instruction's size, so the code
// after it stays where it is.
bool mutate_opcode(Rng& rng, Bytes& b, const Layout& layout, bool keep_size) {
  const auto at = any_instr(rng, layout);
  if (!at) return false;
  const Code& code = layout.procs[at->proc];
  const Instr in = new_instr(rng, layout, code.instrs[at->index],
                             keep_size ? std::optional(code.starts[at->index + 1] - code.starts[at->index])
                                       : std::nullopt);
  if (!kqvm::instr_decodable(in)) return false;
  replace_instr(b, layout, *at, in);
  return true;
}

bool swap_instrs(Rng& rng, Bytes& b, const Layout& layout) {
  const auto at = any_instr(rng, layout);
  if (!at) return false;
  const Code& code = layout.procs[at->proc];
  // Both instructions come from one procedure. Drawing the same index twice counts as failure, so
  // a procedure with a single instruction cannot be swapped.
  std::size_t other = below(rng, code.instrs.size());
  if (other == at->index) return false;
  std::size_t lo = std::min(other, at->index), hi = std::max(other, at->index);
  // The whole stretch from the first to the end of the second, rebuilt with the two exchanged.
  Bytes stretch = encoded(code.instrs[hi]);
  for (std::size_t k = lo + 1; k < hi; ++k) {
    const Bytes e = encoded(code.instrs[k]);
    stretch.insert(stretch.end(), e.begin(), e.end());
  }
  const Bytes last = encoded(code.instrs[lo]);
  stretch.insert(stretch.end(), last.begin(), last.end());
  // With lo = 1 and hi = 3 the stretch is now 3, 2, 1. It is as long as before, so it is written
  // over the old bytes and no length field changes. This relies on encode_instr writing as many
  // bytes as decode_instr read.
  std::copy(stretch.begin(), stretch.end(), b.begin() + static_cast<std::ptrdiff_t>(code.starts[lo]));
  return true;
}

bool copy_instr(Rng& rng, Bytes& b, const Layout& layout) {
  const auto from = any_instr(rng, layout), to = any_instr(rng, layout);
  if (!from || !to) return false;
  replace_instr(b, layout, *to, layout.procs[from->proc].instrs[from->index]);
  return true;
}

bool insert_instr(Rng& rng, Bytes& b, const Layout& layout) {
  const auto from = any_instr(rng, layout), to = any_instr(rng, layout);
  if (!from || !to) return false;
  const Code& code = layout.procs[to->proc];
  const Instr& in = layout.procs[from->proc].instrs[from->index];
  put_u32(b, code.count_at, static_cast<std::uint32_t>(code.instrs.size() + 1));
  // The copy goes in front of an existing instruction, so the last one of the procedure stays
  // last. Operands of other instructions are not adjusted to the shifted positions.
  splice(b, layout, layout.proc, code.starts[to->index], 0, encoded(in), {code.length_at});
  return true;
}

bool delete_instr(Rng& rng, Bytes& b, const Layout& layout) {
  const auto at = any_instr(rng, layout);
  if (!at) return false;
  const Code& code = layout.procs[at->proc];
  // A procedure keeps at least one instruction, so deleting does not create one that any_instr has
  // to skip.
  if (code.instrs.size() < 2) return false;
  put_u32(b, code.count_at, static_cast<std::uint32_t>(code.instrs.size() - 1));
  splice(b, layout, layout.proc, code.starts[at->index], code.starts[at->index + 1] - code.starts[at->index], {},
         {code.length_at});
  return true;
}

// Names that reach the file, directory, ISAM and environment built-ins, including those the
// scratch directory refuses, and texts that make numbers and separators.
constexpr std::string_view kNames[] = {
    "", "a", "x.txt", "LOG.TXT", "sub", "sub/x.dat", "sub\\y", "..", "../x", "/", "/tmp", "/etc/passwd", ".", "*",
    "*.*", "?.txt", "shop.vx", "items", "Id,Name", "Name", "Id", "ByName", "I", "O", "A", "R", "B", "random", "TZ=UTC",
    "PATH=", "X=1", "X", std::string_view("a\0b", 3), "1E308", "-32768", "&HFFFF", ",", "\"", "\r\n", "   "};

bool mutate_constant(Rng& rng, Bytes& b, const Layout& layout) {
  if (layout.constants.empty()) return false;
  const Text& t = layout.constants[below(rng, layout.constants.size())];
  const std::size_t begin = t.length_at + 4;
  std::string text(reinterpret_cast<const char*>(b.data() + begin), t.size);
  switch (below(rng, 4)) {
    case 0:
    case 1: text = std::string(pick<std::string_view>(rng, kNames)); break;
    case 2: {  // another constant
      const Text& o = layout.constants[below(rng, layout.constants.size())];
      text.assign(reinterpret_cast<const char*>(b.data() + o.length_at + 4), o.size);
      break;
    }
    default:  // one ASCII character changed, added or removed
      // An empty text can only grow. Inserted characters run from 0x20 to 0x20 + 0x5E = 0x7E, and
      // may also go at the very end.
      if (!text.empty() && below(rng, 2)) text.erase(below(rng, text.size()), 1);
      else text.insert(below(rng, text.size() + 1), 1, static_cast<char>(0x20 + below(rng, 0x5F)));
      break;
  }
  const Bytes bytes(text.begin(), text.end());
  splice(b, layout, layout.cons, begin, t.size, bytes, {t.length_at});
  return true;
}

// Adds one to three random bytes, which need not be whole events: decode_events may take them as
// operands of an event that was cut short before.
void append_event(Rng& rng, Bytes& b) {
  const std::size_t n = 1 + below(rng, 3);
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(below(rng, 256)));
}

// Runs the caller's mutator on the bytes from `from` on and keeps those before it. from must not
// exceed b.size(), or old would wrap.
std::size_t byte_mutate(Bytes& b, std::size_t from, std::size_t max_size, ByteMutator bytes) {
  if (max_size <= from || b.size() > max_size) return b.size();
  const std::size_t old = b.size() - from;
  // Grown to the limit first, so that the mutator can write a longer result in place; afterwards
  // the buffer is cut to the length it reports.
  b.resize(max_size);
  const std::size_t n = bytes(b.data() + from, old, max_size - from);
  b.resize(from + n);
  return b.size();
}

}  // namespace

std::size_t mutate_input(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                         ByteMutator bytes) {
  Rng rng(seed);
  Bytes b(data, data + size);
  const std::size_t steps = 1 + below(rng, 3);
  for (std::size_t step = 0; step < steps; ++step) {
    const Bytes before = b;
    const auto layout = read_layout(b);
    const std::size_t choice = below(rng, 16);
    // One step in 16 uses the byte mutator even when the image parses, so the header and the
    // section table are changed at times too.
    if (!layout || choice == 0) {
      byte_mutate(b, 0, max_size, bytes);
      continue;
    }
    bool done = false;
    switch (choice) {
      case 1: case 2: case 3: case 4: case 5: done = mutate_operand(rng, b, *layout); break;
      case 6: done = mutate_opcode(rng, b, *layout, true); break;
      case 7: done = mutate_opcode(rng, b, *layout, false); break;
      case 8: done = swap_instrs(rng, b, *layout); break;
      case 9: done = copy_instr(rng, b, *layout); break;
      case 10: done = insert_instr(rng, b, *layout); break;
      case 11: done = delete_instr(rng, b, *layout); break;
      case 12: case 13: done = mutate_constant(rng, b, *layout); break;
      case 14:
        append_event(rng, b);
        done = true;
        break;
      default:
        // Choice 15 changes only the bytes after the image. If there are none, done stays false
        // and an operand is mutated instead.
        if (b.size() > layout->end) {
          byte_mutate(b, layout->end, max_size, bytes);
          done = true;
        }
        break;
    }
    // A mutation that returns false must leave b untouched, because this second attempt uses the
    // same layout. It may fail as well, and then the step changes nothing.
    if (!done) mutate_operand(rng, b, *layout);
    // splice and append_event do not look at max_size, so a step that grew the buffer too far is
    // undone as a whole; earlier steps stay.
    if (b.size() > max_size) b = before;
  }
  // data needs room for max_size bytes, since b may have grown beyond the size passed in.
  std::copy(b.begin(), b.end(), data);
  return b.size();
}

}  // namespace kqvm_fuzz
