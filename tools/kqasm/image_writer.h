// Byte-level writer of ".kqc" program images from typed descriptions.
//
// Every field that the image stores as a small code or a bool is kept here as the raw byte, and every
// text as raw bytes, so that the writer can emit malformed images as readily as valid ones. It checks
// nothing; the hooks on `ImageWriter` reach whatever the typed description cannot.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/kqasm/opcodes.h"

namespace kqasm {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kNoIndex = 0xFFFF;  // "none" for parent, start form and prompt

// Little-endian appenders.
void put_u8(Bytes& out, uint8_t v);
void put_u16(Bytes& out, uint16_t v);
void put_u32(Bytes& out, uint32_t v);
void put_u64(Bytes& out, uint64_t v);
void put_f32(Bytes& out, float v);
void put_f64(Bytes& out, double v);
void put_raw(Bytes& out, std::string_view bytes);
// u32 byte length, then the bytes unchanged (no UTF-8 check).
void put_text(Bytes& out, std::string_view bytes);

enum class ValueType : uint8_t { Int, Lng, Sng, Dbl, Cur, Str, FixedStr, Udt, Empty };

// u8 kind + u32 extra, any values.
struct TypeInit {
  uint8_t kind = 0;
  uint32_t extra = 0;

  constexpr TypeInit() = default;
  constexpr TypeInit(ValueType k) : kind(static_cast<uint8_t>(k)) {}
  constexpr TypeInit(uint8_t k, uint32_t e) : kind(k), extra(e) {}
  static constexpr TypeInit fixed_str(uint32_t length) { return {6, length}; }
  static constexpr TypeInit udt(uint32_t record_type) { return {7, record_type}; }
  friend bool operator==(const TypeInit&, const TypeInit&) = default;
};
void put_type_init(Bytes& out, TypeInit type);

// u8 code; code 6 is followed by a u32 length, code 7 by a u16 record type index.
struct SignatureType {
  uint8_t code = 0;
  uint32_t extra = 0;

  constexpr SignatureType() = default;
  constexpr SignatureType(ValueType k) : code(static_cast<uint8_t>(k)) {}
  constexpr SignatureType(uint8_t c, uint32_t e) : code(c), extra(e) {}
  static constexpr SignatureType fixed_str(uint32_t length) { return {6, length}; }
  static constexpr SignatureType udt(uint16_t record_type) { return {7, record_type}; }
  static constexpr SignatureType untyped8() { return {8, 0}; }
  static constexpr SignatureType untyped9() { return {9, 0}; }
};
void put_signature_type(Bytes& out, SignatureType type);

// A form property's initial value: the type byte, then the payload of the fields that `type`
// selects, or `raw` in place of that payload when set (a type of 6 or more has no fields).
struct InitialValue {
  uint8_t type = 0;
  int32_t integer = 0;              // 0 Integer
  float single = 0;                 // 1 Single
  std::string text;                 // 2 String
  uint8_t boolean = 0;              // 3 Boolean
  uint8_t ref_tag = 0;              // 4 object reference: 0 none, 1 object
  uint16_t ref_object = 0;
  uint8_t ref_subtag = 0;           //   0 the object itself, 1 a control-array element
  uint32_t ref_element = 0;
  std::vector<int32_t> list;        // 5 integer list
  std::optional<Bytes> raw;

  static InitialValue of_integer(int32_t v);
  static InitialValue of_single(float v);
  static InitialValue of_text(std::string v);
  static InitialValue of_bool(uint8_t v);
  static InitialValue no_object();
  static InitialValue of_object(uint16_t object);
  static InitialValue of_element(uint16_t object, uint32_t element);
  static InitialValue of_list(std::vector<int32_t> v);
  static InitialValue of_raw(uint8_t type, Bytes payload);
};
void put_initial_value(Bytes& out, const InitialValue& value);

enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// One operand for `Code::emit`: an integer (written as its low bytes), a real, or a TypeInit.
struct Arg {
  enum class Kind : uint8_t { Integer, Real, Type };
  Kind kind;
  int64_t integer = 0;
  double real = 0;
  TypeInit type;

  template <std::integral T>
  constexpr Arg(T v) : kind(Kind::Integer), integer(static_cast<int64_t>(v)) {}
  constexpr Arg(double v) : kind(Kind::Real), real(v) {}
  constexpr Arg(CmpOp v) : kind(Kind::Integer), integer(static_cast<uint8_t>(v)) {}
  constexpr Arg(TypeInit v) : kind(Kind::Type), type(v) {}
  constexpr Arg(ValueType v) : kind(Kind::Type), type(v) {}
};

// The code of one procedure: encoded bytes and the number of instructions they hold.
class Code {
 public:
  // Appends one instruction. The arguments must match the instruction's operand list in number and
  // kind (integers for integer operands, reals or integers for f32/f64, a TypeInit for TypeInit);
  // a mismatch is a fault in the calling test and aborts. Values are not range-checked.
  Code& emit(Op op, std::initializer_list<Arg> args = {});
  Code& emit(Op op, std::span<const Arg> args);
  // Appends bytes as they are, counted as `instructions` instructions.
  Code& raw(std::span<const uint8_t> bytes, uint32_t instructions = 1);

  uint32_t instruction_count() const { return count_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  uint32_t count_ = 0;
};

struct Module {
  std::string name;
  uint8_t option_base = 0;
};

struct SourceFile {
  uint16_t module = 0;
  std::string name;
};

struct RecordType {
  std::string name;
  std::vector<TypeInit> fields;
};

struct Global {
  TypeInit type;
  std::string name;
};

struct Parameter {
  std::string name;
  SignatureType type;
  uint8_t first_flag = 0;
  uint8_t second_flag = 0;
};

struct Local {
  TypeInit type;
  std::string name;
};

struct Procedure {
  std::string name;
  uint16_t module = 0;
  uint8_t kind = 0;
  std::vector<Parameter> parameters;
  std::optional<SignatureType> result;
  std::optional<uint16_t> declared_param_count;  // default: parameters.size()
  std::vector<Local> locals;
  Code code;
  std::optional<uint32_t> instruction_count;     // default: code.instruction_count()
  std::optional<uint32_t> code_length;           // default: code.bytes().size(); the bytes stay as they are
};

struct DataItem {
  std::string text;
  uint32_t number = 0;
};

struct JumpTable {
  std::vector<uint32_t> entries;
};

struct Object {
  std::string name;
  uint8_t kind = 0;
  std::string form_name;  // empty: none
  uint8_t is_array = 0;
  uint16_t parent = kNoIndex;
};

struct EventBinding {
  uint16_t object = 0;
  std::string event;
  uint16_t procedure = 0;
};

struct PropertySet {
  uint16_t object = 0;
  uint32_t element = 0;
  std::vector<std::pair<uint16_t, InitialValue>> properties;  // written in this order, repeats kept
};

// The typed content of an image, one table per section.
struct Image {
  std::optional<std::string> main_name;        // MODN; default: modules[0].name, or empty
  std::optional<uint8_t> main_option_base;     // MODN; default: modules[0].option_base, or 0
  std::vector<Module> modules;
  std::vector<SourceFile> source_files;
  std::vector<std::string> constants;
  std::vector<RecordType> record_types;
  std::vector<Global> globals;
  std::vector<Procedure> procedures;
  std::vector<DataItem> data_items;
  std::vector<JumpTable> jump_tables;
  std::vector<Object> objects;
  std::vector<EventBinding> event_bindings;
  uint16_t start_form = kNoIndex;
  std::vector<PropertySet> property_sets;
};

// The nine sections, in the order the loader parses them.
enum class Section : uint8_t { MODN, SRCS, CONS, TYPS, GLOB, PROC, DATA, JMPT, OBJS };
inline constexpr size_t kSectionCount = 9;
inline constexpr std::array<Section, kSectionCount> kAllSections = {
    Section::MODN, Section::SRCS, Section::CONS, Section::TYPS, Section::GLOB,
    Section::PROC, Section::DATA, Section::JMPT, Section::OBJS};

using FourCC = std::array<uint8_t, 4>;
FourCC section_fourcc(Section s);
std::optional<Section> section_from_name(std::string_view name);

// Encodes one section's contents from the description alone.
Bytes encode_section(const Image& image, Section s);

struct SectionHooks {
  std::optional<Bytes> contents;    // replaces the encoded contents
  Bytes extra;                      // appended after the contents, inside the section's size
  uint32_t padding_before = 0;      // zero bytes laid out before the contents
  std::optional<FourCC> kind;       // table entry kind
  std::optional<uint32_t> offset;   // table entry offset; the contents stay where the layout puts them
  std::optional<uint32_t> size;     // table entry size
};

// Writes header, section table and contents. By default the table lists the nine sections in
// loader order and the contents follow the table, touching, in the same order.
class ImageWriter {
 public:
  Image image;

  FourCC magic = {'K', 'Q', 'C', 0};
  uint16_t version = 4;
  uint16_t flags = 0;
  uint32_t section_count = 9;  // the header field only
  // One table entry per element; repeats and omissions are written as given.
  std::vector<Section> table_order{kAllSections.begin(), kAllSections.end()};
  // Order of the contents after the table; a section left out is not written (its entry then
  // gives offset 0 unless overridden).
  std::vector<Section> layout_order{kAllSections.begin(), kAllSections.end()};
  std::array<SectionHooks, kSectionCount> hooks;
  Bytes trailing;                     // after the last section
  std::optional<size_t> truncate_to;  // cut the finished file to this many bytes

  SectionHooks& section(Section s) { return hooks[static_cast<size_t>(s)]; }
  // The contents as they will be written: the raw replacement or the encoding, plus the extra bytes.
  Bytes section_contents(Section s) const;
  Bytes write() const;
};

}  // namespace kqasm
