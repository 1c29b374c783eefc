// Program images: the instruction set and its byte encoding, the decoded Program, the loader and the validator.
//
// The ".kqc" container. Every integer is little-endian, nothing is aligned or padded:
//
//   offset  width  field
//   0       4      magic "KQC\0"                 (a file of 3 bytes or less: "unerwartetes Dateiende";
//                                                 other magic: BadMagic)
//   4       2      format version u16, 4         (else UnsupportedVersion)
//   6       2      flags u16, 0                  (else "Header-Flags")
//   8       4      section count u32, 9          (else "Abschnittsanzahl")
//   12      108    section table: 9 entries of   FourCC kind, u32 offset from the file start,
//                                                 u32 size
//   120     ...    section contents at the offsets the table gives
//
// A header or table field cut short is "unerwartetes Dateiende". The kinds are MODN SRCS CONS TYPS
// GLOB PROC DATA JMPT OBJS, each exactly once in any table order; a kind outside them or seen
// before, an offset below 120 or past the file, or a size past the file end is "Abschnittstabelle";
// two sections sharing a byte are "überlappende Abschnitte" (touching, gaps and bytes after the last
// section are allowed). Each section is parsed from its own byte range, in the order above, and must
// be used up exactly ("überzählige Abschnittsdaten"); data ending early is "unerwartetes Dateiende".
//
// Field encodings: text = u32 byte length n, then n bytes of strict UTF-8 ("UTF-8"); bool = one byte
// 0 or 1 ("bool"); TypeInit = u8 kind + u32 extra (5 bytes: kind 6 FixedStr extra = length, kind 7
// Udt extra = record type <= 65535, every other kind extra 0, else "TypeInit-Zusatz"; then a kind
// above 5 other than 8 is "TypeInit"); SignatureType = u8 code 0..9, code 6 followed by a u32
// length, code 7 by a u16 record type ("Signaturtyp"); InitialValue = u8 type, then 0 i32, 1 f32,
// 2 text, 3 bool, 4 object reference (u8 tag 0 none, or 1 + u16 object + u8 sub-tag 0 itself or
// 1 + u32 element; other tags and sub-tags "bool"), 5 u32 count + count i32 ("Anfangswerttyp"
// past 5).
// Every count is a u32; list elements are read one by one until the data ends, and a length is
// checked against the bytes left before anything is allocated for it.
//
//   MODN  main module name text, option base u8
//   SRCS  count m, m x (module name text, option base u8); count s, s x (module u16, file name text)
//   CONS  count n, n x text                                  the constant pool, by u16 index
//   TYPS  count n, n x (name text, field count k, k x TypeInit)
//   GLOB  count n, n x (TypeInit, name text)
//   PROC  count n, n x (name text, module u16, kind u8 < 4 ("Prozedurart"),
//                       parameter count p, p x (name text, SignatureType, bool, bool),
//                       has result bool [+ SignatureType], declared parameter count u16,
//                       local count l, l x (TypeInit, name text),
//                       instruction count c u32, code length b u32, b code bytes)
//   DATA  count n, n x (item text, item number u32)
//   JMPT  count n, n x (entry count k, k x u32 instruction index)
//   OBJS  count n, n x (name text, control kind u8 <= 18 ("Objektklasse"), form name text (empty:
//                       none), control-array bool, parent u16 (65535: none));
//         count e, e x (object u16, event name text, procedure u16); start form u16 (65535: none);
//         count s, s x (object u16, element u32, count k, k x (property index u16, InitialValue)),
//         a property index twice in one set being "doppelte Anfangseigenschaft"
//
// A procedure's code holds exactly c instructions of b bytes: each an opcode byte (KQ_INSTRUCTIONS
// in instr_table.h; another byte is "Opcode") and its operands in table order, bool operands 0 or
// 1, CmpOp below 6 ("CmpOp"), TypeInit as above; bytes after the c-th instruction are "überzählige
// Abschnittsdaten". Last, validate_program checks every table reference and the initial form data
// ("ungültige Tabellenreferenz oder Anfangsdaten"). All failures are LoadError values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/value.h"
#include "kq-ui/definitions.h"
#include "kq-vm/instr_table.h"

namespace kqvm {

using kqbase::Err;
using kqruntime::RecordType;
using kqbase::Result;
using kqruntime::SharedText;
using kqruntime::TypeInit;
using kqruntime::ValueType;

// ---- Instructions ----

enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

enum class OperandKind : std::uint8_t { U8, Bool, U16, U32, I16, I32, I64, F32, F64, Type, Cmp };

// Byte width of an operand in the image.
constexpr std::size_t operand_width(OperandKind k) {
  switch (k) {
    case OperandKind::U8: case OperandKind::Bool: case OperandKind::Cmp: return 1;
    case OperandKind::U16: case OperandKind::I16: return 2;
    case OperandKind::U32: case OperandKind::I32: case OperandKind::F32: return 4;
    case OperandKind::I64: case OperandKind::F64: return 8;
    case OperandKind::Type: return 5;
  }
  return 0;
}

enum class Op : std::uint8_t {
#define KQ_ENUM_ROW(name, opcode, ...) name,
  KQ_INSTRUCTIONS(KQ_ENUM_ROW)
#undef KQ_ENUM_ROW
};

inline constexpr std::size_t kInstrCount = 153;
inline constexpr std::size_t kMaxOperands = 4;

struct OpInfo {
  std::string_view name;
  std::uint8_t opcode;
  std::uint8_t operand_count;
  std::array<OperandKind, kMaxOperands> operands;
};

const OpInfo& op_info(Op op);
// The instruction of an opcode byte; none for the 103 bytes that are not opcodes.
std::optional<Op> op_from_opcode(std::uint8_t opcode);

// One instruction with its operands in stored order. Operands are kept as raw bits and read typed.
struct Instr {
  Op op = Op::End;
  std::array<std::uint64_t, kMaxOperands> args{};

  std::uint8_t u8(std::size_t i) const { return static_cast<std::uint8_t>(args[i]); }
  bool flag(std::size_t i) const { return args[i] != 0; }
  std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>(args[i]); }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(args[i]); }
  std::int16_t i16(std::size_t i) const { return static_cast<std::int16_t>(args[i]); }
  std::int32_t i32(std::size_t i) const { return static_cast<std::int32_t>(args[i]); }
  std::int64_t i64(std::size_t i) const { return static_cast<std::int64_t>(args[i]); }
  float f32(std::size_t i) const;
  double f64(std::size_t i) const;
  TypeInit type(std::size_t i) const {
    return TypeInit{static_cast<ValueType>(args[i] & 0xFF), static_cast<std::uint32_t>(args[i] >> 8)};
  }
  CmpOp cmp(std::size_t i) const { return static_cast<CmpOp>(args[i]); }

  friend bool operator==(const Instr&, const Instr&) = default;
};

// Builders for the raw operand bits.
std::uint64_t operand_bits(float v);
std::uint64_t operand_bits(double v);
std::uint64_t operand_bits(const TypeInit& t);

// Whether decode_instr gives back exactly this instruction from its encoding: a known instruction
// whose operands fit their widths, with bools 0 or 1 and comparison operators and type kinds in
// range. Every decoded instruction is; one built in memory may not be.
bool instr_decodable(const Instr& instr);

// The printed form: the name, then the operands in parentheses when it has any, e.g.
// "LoadArr(1, 3, 2, FixedStr(10))" or "Pop".
std::string format_instr(const Instr& instr);

// ---- Load errors ----

struct LoadError {
  enum class Kind : std::uint8_t { BadMagic, UnsupportedVersion, Corrupt };
  Kind kind = Kind::Corrupt;
  std::uint16_t version = 0;   // UnsupportedVersion
  std::string_view detail;     // Corrupt: one of the fixed detail texts

  static LoadError corrupt(std::string_view detail) { return {Kind::Corrupt, 0, detail}; }
  std::string to_string() const;
  friend bool operator==(const LoadError&, const LoadError&) = default;
};

inline constexpr std::uint16_t kImageVersion = 4;

namespace detail {
inline constexpr std::string_view kUnexpectedEnd = "unerwartetes Dateiende";
inline constexpr std::string_view kTrailingData = "überzählige Abschnittsdaten";
inline constexpr std::string_view kHeaderFlags = "Header-Flags";
inline constexpr std::string_view kSectionCount = "Abschnittsanzahl";
inline constexpr std::string_view kSectionTable = "Abschnittstabelle";
inline constexpr std::string_view kOverlap = "überlappende Abschnitte";
inline constexpr std::string_view kUtf8 = "UTF-8";
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kTypeInit = "TypeInit";
inline constexpr std::string_view kTypeInitExtra = "TypeInit-Zusatz";
inline constexpr std::string_view kSignature = "Signaturtyp";
inline constexpr std::string_view kInitialType = "Anfangswerttyp";
inline constexpr std::string_view kProcKind = "Prozedurart";
inline constexpr std::string_view kObjectKind = "Objektklasse";
inline constexpr std::string_view kDuplicateProperty = "doppelte Anfangseigenschaft";
inline constexpr std::string_view kOpcode = "Opcode";
inline constexpr std::string_view kCmpOp = "CmpOp";
inline constexpr std::string_view kInvalidReference = "ungültige Tabellenreferenz oder Anfangsdaten";
}  // namespace detail

// ---- Byte reading ----

// Little-endian reader over one byte range. The first failure sticks: later reads return zero and
// keep the first detail, so the first failing step decides.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return error_.empty(); }
  std::string_view error() const { return error_; }
  void fail(std::string_view detail) {
    if (error_.empty()) error_ = detail;
  }
  std::size_t remaining() const { return ok() ? bytes_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  std::string text();  // u32 length, then strict UTF-8
  std::span<const std::uint8_t> bytes(std::size_t n);
  TypeInit type_init();

 private:
  bool need(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

bool is_valid_utf8(std::string_view bytes);

// Reads one instruction; the reader is advanced past its operands.
Result<Instr, LoadError> decode_instr(ByteReader& reader);
// Appends the opcode byte and the operands; the exact inverse of decode_instr.
void encode_instr(const Instr& instr, std::vector<std::uint8_t>& out);

// ---- The decoded program ----

struct ModuleEntry {
  std::string name;
  std::uint8_t option_base = 0;
};

struct SourceFile {
  std::string name;
  std::uint16_t module = 0;
};

// Declared type of a parameter or result: codes 0-5 the scalar kinds, 6 FixedStr (extra: length),
// 7 Udt (extra: record type index), 8 and 9 untyped.
struct SignatureType {
  std::uint8_t code = 0;
  std::uint32_t extra = 0;
  friend bool operator==(const SignatureType&, const SignatureType&) = default;
};

struct Parameter {
  std::string name;
  SignatureType type;
  bool first_flag = false;
  bool second_flag = false;
};

struct Procedure {
  std::vector<Parameter> parameters;
  std::string name;
  std::vector<TypeInit> local_types;
  std::vector<std::string> local_names;
  std::vector<Instr> code;
  std::optional<SignatureType> result;
  std::uint16_t module = 0;
  std::uint16_t param_count = 0;
  std::uint8_t kind = 0;
};

struct DataItem {
  std::string text;
  std::uint32_t number = 0;
};

struct JumpTable {
  std::vector<std::uint32_t> targets;
};

using kqui::EventBinding;
using kqui::ObjectDefinition;

struct InitialProperties {
  std::map<std::uint16_t, kqui::PropertyValue> properties;
  std::uint32_t element = 0;
  std::uint16_t object = 0;
};

struct Program {
  std::vector<ModuleEntry> modules;
  std::vector<SourceFile> source_files;
  std::vector<InitialProperties> initial_properties;
  std::string main_name;
  std::vector<SharedText> constants;
  std::vector<TypeInit> global_types;
  std::vector<std::string> global_names;
  std::vector<RecordType> record_types;
  std::vector<Procedure> procedures;
  std::vector<DataItem> data_items;
  std::vector<JumpTable> jump_tables;
  std::vector<ObjectDefinition> objects;
  std::vector<EventBinding> event_bindings;
  std::optional<std::uint16_t> start_form;
  std::uint8_t main_option_base = 0;
};

// Decodes and validates an image. Nothing of the input is shared with the result.
Result<Program, LoadError> load_program(std::span<const std::uint8_t> image);

// Checks every table reference and the initial form data; fails with Corrupt
// "ungültige Tabellenreferenz oder Anfangsdaten".
Result<void, LoadError> validate_program(const Program& program);

// Checks procedure `index` of an otherwise validated program as validate_program checks every
// procedure, and that each of its instructions is one the decoder could have produced: for code
// built in memory (the debugger's watch and direct-mode code) and appended to the tables.
Result<void, LoadError> validate_procedure(const Program& program, std::size_t index);

}  // namespace kqvm
