/*
 * Serialises an Image into the bytes of a program file, little-endian and without alignment
 * between fields. Each section has an encoder that walks its tables in order and appends to a byte
 * buffer; the put_ functions fix the layout of the single values. ImageWriter::write first builds
 * the contents of the sections, then lays them out to learn their offsets, and last emits header,
 * table and body. Hooks can replace contents or table fields along the way, so header, table and
 * body need not agree with each other. Procedure code arrives already encoded, built instruction
 * by instruction through Code.
 */
#include "tools/kqasm/image_writer.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kqasm {
namespace {

// For arguments that do not fit an instruction's operand list. The detail is a string_view, which
// need not end in a zero byte, so its length is passed to printf explicitly.
[[noreturn]] void fatal(const char* what, std::string_view detail) {
  std::fprintf(stderr, "kqasm: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Magic 4, version 2, flags 2 and section count 4 bytes. write() derives offsets from this, so it
// must change together with the header fields emitted there.
constexpr size_t kHeaderSize = 12;
// Kind, offset and size, 4 bytes each.
constexpr size_t kTableEntrySize = 12;

void put_count(Bytes& out, size_t n) { put_u32(out, static_cast<uint32_t>(n)); }

void put_operand(Bytes& out, Operand kind, const Arg& arg, std::string_view op_name) {
  if (kind == Operand::TypeInit) {
    if (arg.kind != Arg::Kind::Type) fatal("TypeInit operand expected", op_name);
    put_type_init(out, arg.type);
    return;
  }
  if (kind == Operand::F32 || kind == Operand::F64) {
    if (arg.kind == Arg::Kind::Type) fatal("real operand expected", op_name);
    // An integer argument is accepted for a real operand and converted, so a caller may pass 1 for
    // 1.0. The reverse is refused below: a real given for an integer operand aborts rather than
    // being truncated.
    double v = arg.kind == Arg::Kind::Real ? arg.real : static_cast<double>(arg.integer);
    if (kind == Operand::F32) {
      put_f32(out, static_cast<float>(v));
    } else {
      put_f64(out, v);
    }
    return;
  }
  if (arg.kind != Arg::Kind::Integer) fatal("integer operand expected", op_name);
  // The conversion to unsigned keeps the two's complement pattern, so negative values come out
  // right at any width: -2 in two bytes is FE FF. Bits above the operand's width are dropped
  // without notice.
  auto bits = static_cast<uint64_t>(arg.integer);
  for (unsigned i = 0; i < operand_width(kind); ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Name and option base fall back separately, so one can be overridden while the other still comes
// from the first module. A main_name set to an empty string counts as an override and does not
// fall back.
void encode_modn(const Image& im, Bytes& out) {
  std::string name = im.main_name ? *im.main_name : (im.modules.empty() ? std::string() : im.modules[0].name);
  uint8_t base = im.main_option_base ? *im.main_option_base
                                     : (im.modules.empty() ? uint8_t{0} : im.modules[0].option_base);
  put_text(out, name);
  put_u8(out, base);
}

// Two counted tables back to back. The second refers to the first by position, and its entries put
// the module index before the name.
void encode_srcs(const Image& im, Bytes& out) {
  put_count(out, im.modules.size());
  for (const Module& m : im.modules) {
    put_text(out, m.name);
    put_u8(out, m.option_base);
  }
  put_count(out, im.source_files.size());
  for (const SourceFile& f : im.source_files) {
    put_u16(out, f.module);
    put_text(out, f.name);
  }
}

void encode_cons(const Image& im, Bytes& out) {
  put_count(out, im.constants.size());
  for (const std::string& c : im.constants) put_text(out, c);
}

void encode_typs(const Image& im, Bytes& out) {
  put_count(out, im.record_types.size());
  for (const RecordType& t : im.record_types) {
    put_text(out, t.name);
    put_count(out, t.fields.size());
    for (TypeInit f : t.fields) put_type_init(out, f);
  }
}

// The type comes before the name here, the reverse of the order used for parameters.
void encode_glob(const Image& im, Bytes& out) {
  put_count(out, im.globals.size());
  for (const Global& g : im.globals) {
    put_type_init(out, g.type);
    put_text(out, g.name);
  }
}

void encode_proc(const Image& im, Bytes& out) {
  put_count(out, im.procedures.size());
  for (const Procedure& p : im.procedures) {
    put_text(out, p.name);
    put_u16(out, p.module);
    put_u8(out, p.kind);
    put_count(out, p.parameters.size());
    for (const Parameter& a : p.parameters) {
      put_text(out, a.name);
      put_signature_type(out, a.type);
      put_u8(out, a.first_flag);
      put_u8(out, a.second_flag);
    }
    // A presence byte, followed by the type only when there is a result.
    put_u8(out, p.result ? 1 : 0);
    if (p.result) put_signature_type(out, *p.result);
    // A separate u16 beside the u32 count written above; overriding it leaves the parameter list
    // itself unchanged.
    put_u16(out, p.declared_param_count ? *p.declared_param_count : static_cast<uint16_t>(p.parameters.size()));
    put_count(out, p.locals.size());
    for (const Local& l : p.locals) {
      put_type_init(out, l.type);
      put_text(out, l.name);
    }
    // The whole code is appended whatever the two overrides say. With a code_length of 10 over 12
    // bytes of code, a reader going by the length would take the last two bytes as the start of
    // the next procedure.
    const Bytes& code = p.code.bytes();
    put_u32(out, p.instruction_count ? *p.instruction_count : p.code.instruction_count());
    put_u32(out, p.code_length ? *p.code_length : static_cast<uint32_t>(code.size()));
    out.insert(out.end(), code.begin(), code.end());
  }
}

void encode_data(const Image& im, Bytes& out) {
  put_count(out, im.data_items.size());
  for (const DataItem& d : im.data_items) {
    put_text(out, d.text);
    put_u32(out, d.number);
  }
}

// Tables carry no name or owning procedure, so they can be told apart only by position.
void encode_jmpt(const Image& im, Bytes& out) {
  put_count(out, im.jump_tables.size());
  for (const JumpTable& t : im.jump_tables) {
    put_count(out, t.entries.size());
    for (uint32_t e : t.entries) put_u32(out, e);
  }
}

// Four parts in a fixed order: objects, event bindings, the start form and property sets. The
// start form is a lone u16 with no presence flag; kNoIndex is written when there is none.
void encode_objs(const Image& im, Bytes& out) {
  put_count(out, im.objects.size());
  for (const Object& o : im.objects) {
    put_text(out, o.name);
    put_u8(out, o.kind);
    put_text(out, o.form_name);
    put_u8(out, o.is_array);
    put_u16(out, o.parent);
  }
  put_count(out, im.event_bindings.size());
  for (const EventBinding& e : im.event_bindings) {
    put_u16(out, e.object);
    put_text(out, e.event);
    put_u16(out, e.procedure);
  }
  put_u16(out, im.start_form);
  put_count(out, im.property_sets.size());
  for (const PropertySet& s : im.property_sets) {
    put_u16(out, s.object);
    put_u32(out, s.element);
    put_count(out, s.properties.size());
    for (const auto& [index, value] : s.properties) {
      put_u16(out, index);
      put_initial_value(out, value);
    }
  }
}

}  // namespace

void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }

// Shifting makes the byte order independent of the host: 0x1234 becomes 34 12.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies the bit pattern instead of converting the value, so negative zero and NaN bits are kept.
// 1.0f is written as 00 00 80 3F.
void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }

void put_f64(Bytes& out, double v) { put_u64(out, std::bit_cast<uint64_t>(v)); }

void put_raw(Bytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_text(Bytes& out, std::string_view bytes) {
  put_count(out, bytes.size());
  put_raw(out, bytes);
}

// Takes five bytes for every kind, even when extra has no meaning, unlike put_signature_type.
void put_type_init(Bytes& out, TypeInit type) {
  put_u8(out, type.kind);
  put_u32(out, type.extra);
}

// The length depends on the code: five bytes for 6, three for 7, one for the rest. For code 7 only
// the low 16 bits of extra are written.
void put_signature_type(Bytes& out, SignatureType type) {
  put_u8(out, type.code);
  if (type.code == 6) put_u32(out, type.extra);
  if (type.code == 7) put_u16(out, static_cast<uint16_t>(type.extra));
}

InitialValue InitialValue::of_integer(int32_t v) {
  InitialValue r;
  r.type = 0;
  r.integer = v;
  return r;
}

InitialValue InitialValue::of_single(float v) {
  InitialValue r;
  r.type = 1;
  r.single = v;
  return r;
}

InitialValue InitialValue::of_text(std::string v) {
  InitialValue r;
  r.type = 2;
  r.text = std::move(v);
  return r;
}

InitialValue InitialValue::of_bool(uint8_t v) {
  InitialValue r;
  r.type = 3;
  r.boolean = v;
  return r;
}

// Leaves ref_tag at 0, so the value is written as just the two bytes 04 00.
InitialValue InitialValue::no_object() {
  InitialValue r;
  r.type = 4;
  return r;
}

InitialValue InitialValue::of_object(uint16_t object) {
  InitialValue r;
  r.type = 4;
  r.ref_tag = 1;
  r.ref_object = object;
  return r;
}

// Builds on of_object for type, tag and object, then adds the sub-tag that makes put_initial_value
// write the element. Object 3, element 2 becomes 04 01 03 00 01 02 00 00 00.
InitialValue InitialValue::of_element(uint16_t object, uint32_t element) {
  InitialValue r = of_object(object);
  r.ref_subtag = 1;
  r.ref_element = element;
  return r;
}

InitialValue InitialValue::of_list(std::vector<int32_t> v) {
  InitialValue r;
  r.type = 5;
  r.list = std::move(v);
  return r;
}

InitialValue InitialValue::of_raw(uint8_t type, Bytes payload) {
  InitialValue r;
  r.type = type;
  r.raw = std::move(payload);
  return r;
}

void put_initial_value(Bytes& out, const InitialValue& v) {
  put_u8(out, v.type);
  // Tests whether raw is set, not whether it has bytes: an empty payload still replaces the typed
  // fields and leaves the type byte alone.
  if (v.raw) {
    out.insert(out.end(), v.raw->begin(), v.raw->end());
    return;
  }
  switch (v.type) {
    case 0:
      put_u32(out, static_cast<uint32_t>(v.integer));
      return;
    case 1:
      put_f32(out, v.single);
      return;
    case 2:
      put_text(out, v.text);
      return;
    case 3:
      put_u8(out, v.boolean);
      return;
    case 4:
      // A tag other than 1 carries nothing; a sub-tag other than 1 carries nothing either.
      put_u8(out, v.ref_tag);
      if (v.ref_tag != 1) return;
      put_u16(out, v.ref_object);
      put_u8(out, v.ref_subtag);
      if (v.ref_subtag == 1) put_u32(out, v.ref_element);
      return;
    case 5:
      // Counts elements, not bytes: a list of three gives a count of 3 and then 12 bytes.
      put_count(out, v.list.size());
      for (int32_t e : v.list) put_u32(out, static_cast<uint32_t>(e));
      return;
    default:
      return;
  }
}

Code& Code::emit(Op op, std::initializer_list<Arg> args) {
  return emit(op, std::span<const Arg>(args.begin(), args.size()));
}

Code& Code::emit(Op op, std::span<const Arg> args) {
  const OpInfo& info = op_info(op);
  // Checked before anything is appended, and it also keeps the operand index in the loop below
  // within the instruction's list.
  if (args.size() != info.operand_count) fatal("wrong operand count for", info.name);
  bytes_.push_back(info.opcode);
  unsigned i = 0;
  for (const Arg& a : args) put_operand(bytes_, info.operands[i++], a, info.name);
  ++count_;
  return *this;
}

// The count is taken on trust and not derived from the bytes, so it may be 0 or disagree with what
// they hold.
Code& Code::raw(std::span<const uint8_t> bytes, uint32_t instructions) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  count_ += instructions;
  return *this;
}

FourCC section_fourcc(Section s) {
  // Indexed by the Section value, so the names must follow the order of the enum.
  static constexpr std::array<std::string_view, kSectionCount> kNames = {
      "MODN", "SRCS", "CONS", "TYPS", "GLOB", "PROC", "DATA", "JMPT", "OBJS"};
  std::string_view n = kNames[static_cast<size_t>(s)];
  return {static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]), static_cast<uint8_t>(n[2]),
          static_cast<uint8_t>(n[3])};
}

std::optional<Section> section_from_name(std::string_view name) {
  for (Section s : kAllSections) {
    FourCC f = section_fourcc(s);
    // The length is tested first because memcmp would read past the end of a shorter name. The
    // match is case-sensitive.
    if (name.size() == 4 && std::memcmp(name.data(), f.data(), 4) == 0) return s;
  }
  return std::nullopt;
}

Bytes encode_section(const Image& image, Section s) {
  Bytes out;
  switch (s) {
    case Section::MODN: encode_modn(image, out); break;
    case Section::SRCS: encode_srcs(image, out); break;
    case Section::CONS: encode_cons(image, out); break;
    case Section::TYPS: encode_typs(image, out); break;
    case Section::GLOB: encode_glob(image, out); break;
    case Section::PROC: encode_proc(image, out); break;
    case Section::DATA: encode_data(image, out); break;
    case Section::JMPT: encode_jmpt(image, out); break;
    case Section::OBJS: encode_objs(image, out); break;
  }
  return out;
}

Bytes ImageWriter::section_contents(Section s) const {
  const SectionHooks& h = hooks[static_cast<size_t>(s)];
  // A replacement set to empty bytes still suppresses the encoding. The extra bytes are added in
  // both cases.
  Bytes out = h.contents ? *h.contents : encode_section(image, s);
  out.insert(out.end(), h.extra.begin(), h.extra.end());
  return out;
}

Bytes ImageWriter::write() const {
  std::array<Bytes, kSectionCount> contents;
  // Built before any output because the table, which precedes the contents, needs their sizes and
  // offsets.
  for (Section s : kAllSections) contents[static_cast<size_t>(s)] = section_contents(s);

  // Contents start right after the table as written, whatever the header's section count says.
  std::array<uint32_t, kSectionCount> placed{};
  Bytes body;
  // With the default nine entries this is 12 + 12 * 9 = 120.
  size_t start = kHeaderSize + kTableEntrySize * table_order.size();
  for (Section s : layout_order) {
    const auto i = static_cast<size_t>(s);
    // Padding goes in before the offset is taken, so the entry points past it: 4 bytes ahead of
    // the first section give offset 124 by default. If a section is listed twice, its contents are
    // written twice and the later offset stays.
    body.insert(body.end(), hooks[i].padding_before, 0);
    placed[i] = static_cast<uint32_t>(start + body.size());
    body.insert(body.end(), contents[i].begin(), contents[i].end());
  }

  Bytes out;
  out.insert(out.end(), magic.begin(), magic.end());
  put_u16(out, version);
  put_u16(out, flags);
  put_u32(out, section_count);
  for (Section s : table_order) {
    const auto i = static_cast<size_t>(s);
    const SectionHooks& h = hooks[i];
    FourCC kind = h.kind ? *h.kind : section_fourcc(s);
    out.insert(out.end(), kind.begin(), kind.end());
    // Overrides change the table entry alone. The default size covers the hook's extra bytes but
    // not the padding, and it is filled in even for a section left out of the layout.
    put_u32(out, h.offset ? *h.offset : placed[i]);
    put_u32(out, h.size ? *h.size : static_cast<uint32_t>(contents[i].size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), trailing.begin(), trailing.end());
  // The comparison is needed because resize would otherwise extend a shorter file with zero bytes.
  if (truncate_to && *truncate_to < out.size()) out.resize(*truncate_to);
  return out;
}

}  // namespace kqasm
