// First pass of the assembler: directives, blocks and the writer's hooks.
#include <array>
#include <cstring>

#include "tools/kqasm/catalogue.h"
#include "tools/kqasm/drafts.h"

namespace kqasm::detail {
namespace {

constexpr __int128 kU8 = 0xFF;
constexpr __int128 kU16 = 0xFFFF;
constexpr __int128 kU32 = 0xFFFFFFFF;
constexpr __int128 kI32Min = INT32_MIN;
constexpr __int128 kI32Max = INT32_MAX;

bool is_directive(const Token& t) { return t.kind == Token::Kind::Ident && t.text.starts_with('.'); }

// Accepts any byte as a number, so 2 is written as 2; true and false are short for 1 and 0.
uint8_t bool_byte(const Token& t, int line) {
  if (t.is_ident("true")) return 1;
  if (t.is_ident("false")) return 0;
  return static_cast<uint8_t>(parse_integer(t, line, 0, kU8));
}

Section section_name(Cursor& c) {
  std::string name = c.ident("section name");
  std::optional<Section> s = section_from_name(name);
  if (!s) fail(c.line(), "unknown section '" + name + "'");
  return *s;
}

// Length is checked after escapes are decoded, so \x00 counts as one byte of the four. memcpy
// copies them without a terminator.
FourCC four_bytes(Cursor& c, std::string_view what) {
  std::string s = c.string(what);
  if (s.size() != 4) fail(c.line(), std::string(what) + " must be 4 bytes");
  FourCC f;
  std::memcpy(f.data(), s.data(), 4);
  return f;
}

Bytes read_bytes(Cursor& c);

// Encodes one form such as u16(500). The range is checked in the form's own type and the cast
// comes after, so i16(-1) passes and becomes 0xFFFF, while u16(-1) fails.
void append_sized(Bytes& out, const Group& g, int line) {
  const std::string& f = g.head.text;
  if (g.args.size() != 1) fail(line, f + "(...) takes one value");
  const Token& v = g.args[0];
  if (f == "u8") put_u8(out, static_cast<uint8_t>(parse_integer(v, line, 0, kU8)));
  else if (f == "u16") put_u16(out, static_cast<uint16_t>(parse_integer(v, line, 0, kU16)));
  else if (f == "u32") put_u32(out, static_cast<uint32_t>(parse_integer(v, line, 0, kU32)));
  else if (f == "u64") put_u64(out, static_cast<uint64_t>(parse_integer(v, line, 0, UINT64_MAX)));
  else if (f == "i16") put_u16(out, static_cast<uint16_t>(parse_integer(v, line, INT16_MIN, INT16_MAX)));
  else if (f == "i32") put_u32(out, static_cast<uint32_t>(parse_integer(v, line, kI32Min, kI32Max)));
  else if (f == "i64") put_u64(out, static_cast<uint64_t>(parse_integer(v, line, INT64_MIN, INT64_MAX)));
  else if (f == "f32") put_f32(out, parse_f32(v, line));
  else if (f == "f64") put_f64(out, parse_f64(v, line));
  else if (f == "text") {
    if (v.kind != Token::Kind::String) fail(line, "text(...) takes a string");
    put_text(out, v.text);
  } else if (f == "op") {
    // A number, a string and an unknown name all give null here and fail alike. op(Jump) adds the
    // one byte A0; its operands must be written as further forms.
    const OpInfo* info = v.kind == Token::Kind::Ident ? find_op(v.text) : nullptr;
    if (!info) fail(line, "op(...) takes an instruction name");
    put_u8(out, info->opcode);
  } else {
    fail(line, "unknown byte form '" + f + "(...)'");
  }
}

// Byte list to the end of the line: numbers are single bytes, strings their raw bytes, and
// u8() u16() u32() u64() i16() i32() i64() f32() f64() text() op() encoded forms.
Bytes read_bytes(Cursor& c) {
  Bytes out;
  // Runs until the line ends, so options cannot follow a byte list.
  while (!c.at_end()) {
    Group g = read_group(c, "byte");
    if (g.call) {
      append_sized(out, g, c.line());
    } else if (g.head.kind == Token::Kind::String) {
      put_raw(out, g.head.text);
    } else {
      put_u8(out, static_cast<uint8_t>(parse_integer(g.head, c.line(), 0, kU8)));
    }
  }
  return out;
}

Ref read_ref(Cursor& c, std::string_view what, int64_t max) { return ref_of(c.next(what), c.line(), max, what); }

// Walks the lines once and sorts what they declare into two places. Drafts collect modules,
// procedures, objects and the like, whose references may name things declared later and stay
// unresolved here. Constants, DATA items, the main module name and the header and section hooks go
// straight to the ImageWriter. i_ is past the current line when a handler starts, so a block
// handler finds its opening line at i_ - 1 until it calls block, which moves i_ on.
class Reader {
 public:
  Reader(const std::vector<Line>& lines, ImageWriter& w) : lines_(lines), w_(w) {}

  Drafts run() {
    while (i_ < lines_.size()) {
      const Line& line = lines_[i_++];
      Cursor c(line);
      top_level(c);
    }
    return std::move(d_);
  }

 private:
  // Lines of the block opened on `open`, up to its ".end" (consumed).
  std::vector<const Line*> block(const Line& open) {
    std::vector<const Line*> body;
    while (i_ < lines_.size()) {
      const Line& l = lines_[i_++];
      // Needs no test, as tokenize returns no line without tokens.
      const Token& first = l.tokens[0];
      if (first.is_ident(".end")) {
        Cursor c(l);
        c.next("");
        c.expect_end();
        return body;
      }
      // Blocks do not nest, so a block opener here means a forgotten .end. Failing on it names a
      // line near the gap instead of the end of the source.
      if (first.is_ident(".proc") || first.is_ident(".type") || first.is_ident(".props"))
        fail(l.number, first.text + " inside a block (missing .end?)");
      body.push_back(&l);
    }
    fail(open.number, open.tokens[0].text + " without .end");
  }

  void top_level(Cursor& c) {
    const Token& t = c.next("directive");
    if (!is_directive(t)) fail(c.line(), "expected a directive, found '" + t.text + "'");
    const std::string& d = t.text;
    if (d == ".module") module(c);
    else if (d == ".source") source(c);
    else if (d == ".main") main(c);
    else if (d == ".const") constant(c);
    else if (d == ".type") record_type(c);
    else if (d == ".global") global(c);
    else if (d == ".proc") procedure(c);
    else if (d == ".data") data(c);
    else if (d == ".jumptable") jump_table(c);
    else if (d == ".object") object(c);
    else if (d == ".event") event(c);
    else if (d == ".startform") start_form(c);
    else if (d == ".props") property_set(c);
    else if (d == ".header") header(c);
    else if (d == ".section") section(c);
    else if (d == ".table") order(c, w_.table_order);
    else if (d == ".layout") order(c, w_.layout_order);
    else if (d == ".trailing") w_.trailing = read_bytes(c);
    else if (d == ".truncate") w_.truncate_to = static_cast<size_t>(c.integer("length", 0, kU32));
    else if (d == ".end") fail(c.line(), ".end without a block");
    else fail(c.line(), "unknown directive '" + d + "'");
    // Catches words a handler left over. c still stands on the directive's own line even after a
    // block has been read.
    c.expect_end();
  }

  void module(Cursor& c) {
    Module m{c.name("module name"), 0};
    if (c.take("base")) m.option_base = static_cast<uint8_t>(c.integer("option base", 0, kU8));
    d_.modules.push_back(std::move(m));
  }

  void source(Cursor& c) {
    SourceDraft s{c.name("source file name"), {}};
    s.module.line = c.line();
    // Without an explicit module the file belongs to the latest .module above it: after two of
    // them the index is 1. With none yet it is 0. Moving a .source line can therefore change its
    // module.
    s.module.index = d_.modules.empty() ? 0 : static_cast<int64_t>(d_.modules.size() - 1);
    if (c.take("module")) s.module = read_ref(c, "module", kU16);
    d_.sources.push_back(std::move(s));
  }

  void main(Cursor& c) {
    // The name is optional, and the peek keeps base from being read as one. A module really called
    // base has to be quoted, since is_ident does not match strings.
    if (!c.at_end() && !c.peek()->is_ident("base")) w_.image.main_name = c.name("main module name");
    if (c.take("base")) w_.image.main_option_base = static_cast<uint8_t>(c.integer("option base", 0, kU8));
  }

  void constant(Cursor& c) {
    std::string name;
    if (c.peek() && c.peek()->kind == Token::Kind::Ident) name = c.ident("constant name");
    // Text and name go to two lists that must grow together, so entry n of constant_names names
    // constant n; an unnamed constant adds an empty name.
    w_.image.constants.push_back(c.string("constant text"));
    d_.constant_names.push_back(std::move(name));
  }

  void record_type(Cursor& c) {
    RecordTypeDraft t{c.name("record type name"), {}};
    c.expect_end();
    // lines_[i_ - 1] is evaluated before block moves i_, so it is still the .type line.
    for (const Line* l : block(lines_[i_ - 1])) {
      Cursor f(*l);
      // A field name is required but not kept; fields are told apart by position.
      f.name("field name");
      t.fields.push_back(type_expr(read_group(f, "field type"), f.line()));
      f.expect_end();
    }
    d_.record_types.push_back(std::move(t));
  }

  void global(Cursor& c) {
    GlobalDraft g;
    g.name = c.name("global name");
    g.type = type_expr(read_group(c, "global type"), c.line());
    d_.globals.push_back(std::move(g));
  }

  void procedure(Cursor& c) {
    const Line& open = lines_[i_ - 1];
    ProcDraft p;
    p.line = c.line();
    p.name = c.name("procedure name");
    while (!c.at_end()) {
      if (c.take("kind")) p.kind = static_cast<uint8_t>(c.integer("kind", 0, kU8));
      else if (c.take("module")) p.module = read_ref(c, "module", kU16);
      else fail(c.line(), "unexpected '" + c.next("").text + "' after .proc name");
    }
    for (const Line* l : block(open)) {
      Cursor b(*l);
      body_line(b, p);
      b.expect_end();
    }
    d_.procedures.push_back(std::move(p));
  }

  // Reads one body line: labels first, then at most one directive or instruction. Instructions and
  // .bytes append an Item, while .param, .local and the count directives fill other fields and so
  // do not shift label positions.
  void body_line(Cursor& c, ProcDraft& p) {
    // The colon decides, so a label may share its name with an instruction. Several labels may
    // stand on one line.
    while (c.peek(1) && c.peek()->kind == Token::Kind::Ident && !is_directive(*c.peek()) &&
           c.peek(1)->kind == Token::Kind::Colon) {
      std::string label = c.ident("label");
      c.next(":");
      // A label takes the index of the next item: with two items so far it is 2. At the end of the
      // body it equals the item count, one past the last item.
      if (!p.labels.emplace(label, static_cast<uint32_t>(p.items.size())).second)
        fail(c.line(), "label '" + label + "' defined twice");
    }
    if (c.at_end()) return;
    const Token& t = c.next("instruction");
    const std::string& w = t.text;
    if (t.kind != Token::Kind::Ident) fail(c.line(), "expected an instruction, found '" + w + "'");
    if (w == ".param") {
      parameter(c, p);
    } else if (w == ".result") {
      p.result = sig_expr(read_group(c, "result type"), c.line());
    } else if (w == ".paramcount") {
      // Kept beside the parameter list and not compared with it here, so the two may differ.
      p.declared_param_count = static_cast<uint16_t>(c.integer("parameter count", 0, kU16));
    } else if (w == ".local") {
      LocalDraft l;
      l.name = c.name("local name");
      l.type = type_expr(read_group(c, "local type"), c.line());
      p.locals.push_back(std::move(l));
    } else if (w == ".icount") {
      p.instruction_count = static_cast<uint32_t>(c.integer("instruction count", 0, kU32));
    } else if (w == ".codelen") {
      p.code_length = static_cast<uint32_t>(c.integer("code length", 0, kU32));
    } else if (w == ".bytes") {
      // A null op marks raw bytes. The line counts as one item for labels however many bytes it
      // holds.
      p.items.push_back({c.line(), nullptr, {}, read_bytes(c)});
    } else if (is_directive(t)) {
      fail(c.line(), "unknown directive '" + w + "' in .proc");
    } else {
      const OpInfo* op = find_op(w);
      if (!op) fail(c.line(), "unknown instruction '" + w + "'");
      Item it{c.line(), op, {}, {}};
      while (!c.at_end()) {
        Group g = read_group(c, "operand");
        // Object.PROPERTY stands for the object and the property operands.
        const size_t dot = g.head.kind == Token::Kind::Ident && !g.call ? g.head.text.find('.') : std::string::npos;
        // Limited to the first operand of a property instruction. LoadObjectProperty Form1.CAPTION
        // false turns into Form1, CAPTION and false, the three operands its row asks for.
        if (dot != std::string::npos && takes_property(*op) && it.operands.empty()) {
          // Copies the part after the dot before resize below cuts it off.
          Group property{{Token::Kind::Ident, g.head.text.substr(dot + 1)}, false, {}};
          g.head.text.resize(dot);
          it.operands.push_back(std::move(g));
          it.operands.push_back(std::move(property));
          continue;
        }
        it.operands.push_back(std::move(g));
      }
      // Compares the count alone, after the split above; operand kinds are not looked at here.
      if (it.operands.size() != op->operand_count)
        fail(c.line(), w + " takes " + std::to_string(op->operand_count) + " operand(s), found " +
                           std::to_string(it.operands.size()));
      p.items.push_back(std::move(it));
    }
  }

  // A parameter also declares its local slot, of the type the parameter requires.
  void parameter(Cursor& c, ProcDraft& p) {
    ParamDraft a;
    a.param.name = c.name("parameter name");
    SigExpr sig = sig_expr(read_group(c, "parameter type"), c.line());
    a.param.type = sig.type;
    a.udt = sig.udt;
    bool slot = true;
    while (!c.at_end()) {
      if (c.take("first")) a.param.first_flag = 1;
      else if (c.take("second")) a.param.second_flag = 1;
      else if (c.take("nolocal")) slot = false;
      else fail(c.line(), "unexpected '" + c.next("").text + "' after parameter type");
    }
    if (slot) {
      LocalDraft l;
      l.name = a.param.name;
      uint8_t code = a.param.type.code;
      // First match wins. Untyped codes above 7 and parameters marked first get an Empty slot,
      // whatever their type. Codes 6 and 7 carry their extra value over: FixedStr(10) gives a
      // fixed string slot of length 10, and Udt(Point) copies the unresolved name as well. Codes 0
      // to 5 map straight to the plain kinds.
      if (a.param.first_flag || code > 7) l.type.type = TypeInit(ValueType::Empty);
      else if (code == 6) l.type.type = TypeInit::fixed_str(a.param.type.extra);
      else if (code == 7) l.type = {TypeInit::udt(a.param.type.extra), a.udt};
      else l.type.type = TypeInit(code, 0);
      // Parameter slots share the list with .local lines, so a .param placed after a .local gets
      // the later slot.
      p.locals.push_back(std::move(l));
    }
    p.params.push_back(std::move(a));
  }

  void data(Cursor& c) {
    if (c.peek() && c.peek()->kind == Token::Kind::Ident) {
      std::string label = c.ident("DATA label");
      // The label is bound before the item is added, so on the third .data line it maps to 2.
      if (!d_.data_labels.emplace(label, static_cast<uint32_t>(w_.image.data_items.size())).second)
        fail(c.line(), "DATA label '" + label + "' defined twice");
    }
    DataItem item{c.string("DATA text"), 0};
    if (!c.at_end()) item.number = static_cast<uint32_t>(c.integer("DATA number", 0, kU32));
    w_.image.data_items.push_back(std::move(item));
  }

  void jump_table(Cursor& c) {
    JumpTableDraft t;
    t.name = c.name("jump table name");
    t.procedure = read_ref(c, "procedure", kU16);
    while (!c.at_end()) t.entries.push_back(read_ref(c, "jump table entry", kU32));
    d_.jump_tables.push_back(std::move(t));
  }

  void object(Cursor& c) {
    ObjectDraft o;
    o.name = c.name("object name");
    const Token& k = c.next("control kind");
    // A word must be in the catalogue, while a number is taken as any byte, which allows kinds the
    // catalogue has no name for.
    if (k.kind == Token::Kind::Ident) {
      const std::optional<uint8_t> kind = find_control_kind(k.text);
      if (!kind) fail(c.line(), "unknown control kind '" + k.text + "'");
      o.kind = *kind;
    } else {
      o.kind = static_cast<uint8_t>(parse_integer(k, c.line(), 0, kU8));
    }
    while (!c.at_end()) {
      if (c.take("array")) o.is_array = 1;
      else if (c.take("form")) o.form_name = c.string("form name");
      else if (c.take("parent")) o.parent = read_ref(c, "parent", kU16);
      else fail(c.line(), "unexpected '" + c.next("").text + "' in .object");
    }
    d_.objects.push_back(std::move(o));
  }

  void event(Cursor& c) {
    EventDraft e;
    e.object = read_ref(c, "object", kU16);
    e.event = c.name("event name");
    e.procedure = read_ref(c, "procedure", kU16);
    d_.events.push_back(std::move(e));
  }

  void start_form(Cursor& c) {
    if (c.take("none")) d_.start_form.reset();
    else d_.start_form = read_ref(c, "start form", kU16);
  }

  void property_set(Cursor& c) {
    PropertySetDraft s;
    s.object = read_ref(c, "object", kU16);
    if (c.take("element")) s.element = static_cast<uint32_t>(c.integer("element index", 0, kU32));
    c.expect_end();
    for (const Line* l : block(lines_[i_ - 1])) {
      Cursor p(*l);
      s.properties.push_back(property(p));
      p.expect_end();
    }
    d_.property_sets.push_back(std::move(s));
  }

  // Reads one property as name or index, a type word and its value. The type word alone decides
  // how the value is read; whether it suits the property is not tested here.
  PropertyDraft property(Cursor& c) {
    PropertyDraft p;
    p.line = c.line();
    if (c.peek() && c.peek()->kind == Token::Kind::Ident) p.name = c.ident("property name");
    else p.index = static_cast<uint16_t>(c.integer("property index", 0, kU16));
    std::string type = c.ident("value type");
    if (type == "Int") {
      p.value = InitialValue::of_integer(static_cast<int32_t>(c.integer("integer", kI32Min, kI32Max)));
    } else if (type == "Sng") {
      p.value = InitialValue::of_single(parse_f32(c.next("single"), c.line()));
    } else if (type == "Str") {
      p.value = InitialValue::of_text(c.string("string"));
    } else if (type == "Bool") {
      p.value = InitialValue::of_bool(bool_byte(c.next("boolean"), c.line()));
    } else if (type == "Obj") {
      if (c.take("none")) {
        p.value = InitialValue::no_object();
      } else {
        Group g = read_group(c, "object");
        p.object = ref_of(g.head, c.line(), kU16, "object");
        // The index stays 0 and the real reference, name or number, travels in p.object.
        p.value = InitialValue::of_object(0);
        if (g.call) {
          if (g.args.size() != 1) fail(c.line(), "an element reference takes one index");
          // Marks a reference to one element of an array: Button(2) sets the subtag to 1 and the
          // element to 2.
          p.value.ref_subtag = 1;
          p.value.ref_element = static_cast<uint32_t>(parse_integer(g.args[0], c.line(), 0, kU32));
        }
      }
    } else if (type == "List") {
      std::vector<int32_t> list;
      while (!c.at_end()) list.push_back(static_cast<int32_t>(c.integer("list entry", kI32Min, kI32Max)));
      p.value = InitialValue::of_list(std::move(list));
    } else if (type == "Raw") {
      auto code = static_cast<uint8_t>(c.integer("value type code", 0, kU8));
      p.value = InitialValue::of_raw(code, read_bytes(c));
    } else {
      fail(c.line(), "unknown value type '" + type + "'");
    }
    return p;
  }

  // Each word overrides one header field of the writer; fields that are not mentioned keep their
  // value.
  void header(Cursor& c) {
    while (!c.at_end()) {
      if (c.take("magic")) w_.magic = four_bytes(c, "magic");
      else if (c.take("version")) w_.version = static_cast<uint16_t>(c.integer("version", 0, kU16));
      else if (c.take("flags")) w_.flags = static_cast<uint16_t>(c.integer("flags", 0, kU16));
      else if (c.take("sections")) w_.section_count = static_cast<uint32_t>(c.integer("count", 0, kU32));
      else fail(c.line(), "unexpected '" + c.next("").text + "' in .header");
    }
  }

  void section(Cursor& c) {
    SectionHooks& h = w_.section(section_name(c));
    std::string what = c.ident("section hook");
    if (what == "raw") h.contents = read_bytes(c);
    else if (what == "extra") h.extra = read_bytes(c);
    else if (what == "kind") h.kind = four_bytes(c, "kind");
    else if (what == "offset") h.offset = static_cast<uint32_t>(c.integer("offset", 0, kU32));
    else if (what == "size") h.size = static_cast<uint32_t>(c.integer("size", 0, kU32));
    else if (what == "pad") h.padding_before = static_cast<uint32_t>(c.integer("padding", 0, kU32));
    else fail(c.line(), "unknown section hook '" + what + "'");
  }

  void order(Cursor& c, std::vector<Section>& out) {
    // A repeated line replaces the earlier order, and a line without names leaves the list empty.
    // Repeats and omissions are accepted as written.
    out.clear();
    while (!c.at_end()) out.push_back(section_name(c));
  }

  const std::vector<Line>& lines_;
  ImageWriter& w_;
  Drafts d_;
  size_t i_ = 0;
};

}  // namespace

// Gathers a word with its parenthesised values into one unit: Udt(Point) has the head Udt and one
// argument. Name() sets call with no arguments, which differs from a bare Name, and callers tell
// them apart by call.
Group read_group(Cursor& c, std::string_view what) {
  Group g{c.next(what), false, {}};
  if (g.head.kind == Token::Kind::Ident && c.peek() && c.peek()->kind == Token::Kind::LParen) {
    c.next("(");
    g.call = true;
    while (true) {
      const Token& t = c.next("')'");
      if (t.kind == Token::Kind::RParen) break;
      if (t.kind == Token::Kind::LParen || t.kind == Token::Kind::Colon)
        fail(c.line(), "unexpected '" + t.text + "' in " + g.head.text + "(...)");
      g.args.push_back(t);
    }
  }
  return g;
}

Ref ref_of(const Token& t, int line, int64_t max, std::string_view what) {
  Ref r;
  r.line = line;
  if (t.kind == Token::Kind::Ident) {
    // A name is kept unresolved. index is left untouched, and type_expr and sig_expr take a
    // negative index to mean a name.
    r.name = t.text;
  } else if (t.kind == Token::Kind::Number) {
    // The bound lets callers match the width of the field that will hold the index.
    r.index = static_cast<int64_t>(parse_integer(t, line, 0, max));
  } else {
    fail(line, "expected " + std::string(what) + " name or index");
  }
  return r;
}

namespace {

std::optional<ValueType> plain_kind(std::string_view n) {
  // The position is cast to ValueType, so the order must match that enum: Dbl is at 3.
  static constexpr std::array<std::string_view, 6> kNames = {"Int", "Lng", "Sng", "Dbl", "Cur", "Str"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == n) return static_cast<ValueType>(i);
  }
  return std::nullopt;
}

// max decides whether parentheses belong at all: 0 forbids them, even empty ones, and a higher max
// demands them, so FixedStr alone fails.
void check_args(const Group& g, int line, size_t min, size_t max) {
  if (!g.call && max > 0) fail(line, g.head.text + " needs (...)");
  if (g.call && max == 0) fail(line, g.head.text + " takes no (...)");
  if (g.args.size() < min || g.args.size() > max) fail(line, "wrong number of values in " + g.head.text + "(...)");
}

}  // namespace

TypeExpr type_expr(const Group& g, int line) {
  const std::string& n = g.head.text;
  if (g.head.kind != Token::Kind::Ident) fail(line, "expected a type");
  TypeExpr t;
  if (auto k = plain_kind(n)) {
    check_args(g, line, 0, 0);
    t.type = TypeInit(*k);
  } else if (n == "Empty") {
    check_args(g, line, 0, 0);
    t.type = TypeInit(ValueType::Empty);
  } else if (n == "FixedStr") {
    check_args(g, line, 1, 1);
    t.type = TypeInit::fixed_str(static_cast<uint32_t>(parse_integer(g.args[0], line, 0, kU32)));
  } else if (n == "Udt") {
    check_args(g, line, 1, 1);
    Ref r = ref_of(g.args[0], line, kU32, "record type");
    // A number goes into the type at once. For a name the type gets 0 and the reference moves to
    // t.udt, to be resolved later.
    t.type = TypeInit::udt(r.index >= 0 ? static_cast<uint32_t>(r.index) : 0);
    if (r.index < 0) t.udt = std::move(r);
  } else if (n == "TypeInit") {
    check_args(g, line, 2, 2);
    t.type = TypeInit(static_cast<uint8_t>(parse_integer(g.args[0], line, 0, kU8)),
                      static_cast<uint32_t>(parse_integer(g.args[1], line, 0, kU32)));
  } else {
    fail(line, "unknown type '" + n + "'");
  }
  return t;
}

SigExpr sig_expr(const Group& g, int line) {
  const std::string& n = g.head.text;
  if (g.head.kind != Token::Kind::Ident) fail(line, "expected a signature type");
  SigExpr s;
  if (auto k = plain_kind(n)) {
    check_args(g, line, 0, 0);
    s.type = SignatureType(*k);
  } else if (n == "Untyped8" || n == "Untyped9") {
    check_args(g, line, 0, 0);
    s.type = n == "Untyped8" ? SignatureType::untyped8() : SignatureType::untyped9();
  } else if (n == "FixedStr") {
    check_args(g, line, 1, 1);
    s.type = SignatureType::fixed_str(static_cast<uint32_t>(parse_integer(g.args[0], line, 0, kU32)));
  } else if (n == "Udt") {
    check_args(g, line, 1, 1);
    // Limited to 16 bits, unlike the 32 bits in type_expr, because a signature's record index is
    // cast to uint16_t.
    Ref r = ref_of(g.args[0], line, kU16, "record type");
    s.type = SignatureType::udt(r.index >= 0 ? static_cast<uint16_t>(r.index) : 0);
    if (r.index < 0) s.udt = std::move(r);
  } else if (n == "Sig") {
    check_args(g, line, 1, 2);
    s.type = SignatureType(static_cast<uint8_t>(parse_integer(g.args[0], line, 0, kU8)),
                           g.args.size() > 1 ? static_cast<uint32_t>(parse_integer(g.args[1], line, 0, kU32)) : 0);
  } else {
    fail(line, "unknown signature type '" + n + "'");
  }
  return s;
}

// Drafts come back by value while hooks, constants and DATA items land in w. If a Failure is
// thrown on the way, w keeps what was written up to then.
Drafts read_source(const std::vector<Line>& lines, ImageWriter& w) { return Reader(lines, w).run(); }

}  // namespace kqasm::detail
