// The instruction table, the opcode map, and instruction encoding, decoding and printing.
#include <bit>
#include <cstring>
#include <initializer_list>

#include "kq-base/fatal.h"
#include "kq-vm/bytecode.h"

namespace kqvm {
namespace {

using enum OperandKind;

// Operand slots past operand_count keep their zero value, which may equal a real kind, so readers
// must stop at the count.
constexpr OpInfo make_info(std::string_view name, std::uint8_t opcode, std::initializer_list<OperandKind> ops) {
  OpInfo info{name, opcode, static_cast<std::uint8_t>(ops.size()), {}};
  std::size_t i = 0;
  for (OperandKind k : ops) info.operands[i++] = k;
  return info;
}

// Row order must match the Op enumerators, since op_info indexes this table with the enumerator's
// value.
constexpr OpInfo kOps[] = {
#define KQ_INFO_ROW(name, opcode, ...) make_info(#name, opcode, {__VA_ARGS__}),
    KQ_INSTRUCTIONS(KQ_INFO_ROW)
#undef KQ_INFO_ROW
};
static_assert(std::size(kOps) == kInstrCount);

// Opcode byte to variant index + 1; 0 marks a byte that is no opcode.
constexpr auto kByOpcode = [] {
  std::array<std::uint8_t, 256> map{};
  // The offset of 1 keeps row 0 apart from an unused byte. Of two rows with one opcode, the later
  // overwrites the earlier.
  for (std::size_t i = 0; i < std::size(kOps); ++i) map[kOps[i].opcode] = static_cast<std::uint8_t>(i + 1);
  return map;
}();

// Rows sharing an opcode fill a single map cell, so the count of non-zero cells falls below
// kInstrCount.
constexpr bool opcodes_unique() {
  std::size_t n = 0;
  for (auto v : kByOpcode) n += v != 0;
  return n == kInstrCount;
}
static_assert(opcodes_unique(), "two rows share an opcode");

// Starts at the last byte, the most significant: 34 12 (hex) gives 0x12, then 0x1234. Short
// operands are zero-extended, signed ones too, and an empty span gives 0.
std::uint64_t read_le(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// Bits above the width are dropped without an error; instr_decodable finds such operands by
// comparing after a round trip.
void write_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const char* type_name(ValueType k) {
  switch (k) {
    case ValueType::Int: return "Int";
    case ValueType::Lng: return "Lng";
    case ValueType::Sng: return "Sng";
    case ValueType::Dbl: return "Dbl";
    case ValueType::Cur: return "Cur";
    case ValueType::Str: return "Str";
    case ValueType::FixedStr: return "FixedStr";
    case ValueType::Udt: return "Udt";
    case ValueType::Empty: return "Empty";
  }
  return "?";
}

constexpr std::string_view kCmpNames[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};

}  // namespace

// There is no range check: the caller must hold a valid Op, as instr_decodable makes sure before
// it encodes.
const OpInfo& op_info(Op op) { return kOps[static_cast<std::size_t>(op)]; }

std::optional<Op> op_from_opcode(std::uint8_t opcode) {
  if (kByOpcode[opcode] == 0) return std::nullopt;
  return static_cast<Op>(kByOpcode[opcode] - 1);
}

float Instr::f32(std::size_t i) const { return std::bit_cast<float>(static_cast<std::uint32_t>(args[i])); }
double Instr::f64(std::size_t i) const { return std::bit_cast<double>(args[i]); }

// Going through 32 bits leaves the upper half zero, just as read_le fills it, so encoded and
// decoded operands compare equal.
std::uint64_t operand_bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t operand_bits(double v) { return std::bit_cast<std::uint64_t>(v); }
// The kind takes the low byte and extra starts at bit 8: an extra of 5 adds 0x500.
std::uint64_t operand_bits(const TypeInit& t) {
  return static_cast<std::uint64_t>(t.kind) | (static_cast<std::uint64_t>(t.extra) << 8);
}

// Operands are read in table order, and the first failure ends the decoding; the bytes read up to
// then stay consumed.
Result<Instr, LoadError> decode_instr(ByteReader& r) {
  if (!r.ok()) return Err(LoadError::corrupt(r.error()));
  const std::uint8_t opcode = r.u8();
  if (!r.ok()) return Err(LoadError::corrupt(r.error()));
  const std::optional<Op> op = op_from_opcode(opcode);
  if (!op) return Err(LoadError::corrupt(detail::kOpcode));
  const OpInfo& info = op_info(*op);
  Instr instr;
  instr.op = *op;
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    const OperandKind k = info.operands[i];
    switch (k) {
      case Bool: instr.args[i] = r.boolean(); break;
      case Cmp: {
        const std::uint8_t c = r.u8();
        // Testing ok() first keeps the reader's own error when the byte could not be read.
        if (r.ok() && c >= 6) r.fail(detail::kCmpOp);
        instr.args[i] = c;
        break;
      }
      case Type: instr.args[i] = operand_bits(r.type_init()); break;
      default: instr.args[i] = read_le(r.bytes(operand_width(k))); break;
    }
    if (!r.ok()) return Err(LoadError::corrupt(r.error()));
  }
  return instr;
}

// Appends to out without checking operand values. A type takes five bytes: its kind, then extra in
// four.
void encode_instr(const Instr& instr, std::vector<std::uint8_t>& out) {
  const OpInfo& info = op_info(instr.op);
  out.push_back(info.opcode);
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    const OperandKind k = info.operands[i];
    if (k == Type) {
      const TypeInit t = instr.type(i);
      out.push_back(static_cast<std::uint8_t>(t.kind));
      write_le(out, t.extra, 4);
    } else {
      write_le(out, instr.args[i], operand_width(k));
    }
  }
}

// Encodes, decodes and compares. A U16 operand of 70000 is written as 4464 and comes back
// different, so the answer is false.
bool instr_decodable(const Instr& instr) {
  // Must come first, because encode_instr indexes the instruction table with op.
  if (static_cast<std::size_t>(instr.op) >= kInstrCount) return false;
  std::vector<std::uint8_t> bytes;
  encode_instr(instr, bytes);
  ByteReader reader(bytes);
  auto back = decode_instr(reader);
  return back && *back == instr && reader.remaining() == 0;
}

std::string format_instr(const Instr& instr) {
  const OpInfo& info = op_info(instr.op);
  std::string out(info.name);
  char buf[64];
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    out += i == 0 ? "(" : ", ";
    switch (info.operands[i]) {
      case U8: case Bool: case U16: case U32:
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(instr.args[i]));
        break;
      case I16: std::snprintf(buf, sizeof buf, "%d", instr.i16(i)); break;
      case I32: std::snprintf(buf, sizeof buf, "%d", instr.i32(i)); break;
      case I64: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(instr.i64(i))); break;
      // Nine significant digits identify every float and 17 every double, so distinct finite
      // values print differently.
      case F32: std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(instr.f32(i))); break;
      case F64: std::snprintf(buf, sizeof buf, "%.17g", instr.f64(i)); break;
      // The remainder keeps the index inside the table for an instruction that did not come from
      // decode_instr, which refuses 6 and above.
      case Cmp: std::snprintf(buf, sizeof buf, "%s", kCmpNames[instr.u8(i) % 6].data()); break;
      case Type: {
        const TypeInit t = instr.type(i);
        // For these two kinds extra is part of the type, so it is printed, as in FixedStr(10); for
        // the others it is left out.
        if (t.kind == ValueType::FixedStr || t.kind == ValueType::Udt)
          std::snprintf(buf, sizeof buf, "%s(%u)", type_name(t.kind), t.extra);
        else
          std::snprintf(buf, sizeof buf, "%s", type_name(t.kind));
        break;
      }
    }
    out += buf;
  }
  // The opening parenthesis comes with the first operand, so an instruction without operands
  // prints as its bare name.
  if (info.operand_count > 0) out += ')';
  return out;
}

}  // namespace kqvm
