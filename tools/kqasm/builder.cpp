// Second pass of the assembler: names resolved, code encoded, defaults filled in.
#include <unordered_map>

#include "tools/kqasm/builtins.h"
#include "tools/kqasm/catalogue.h"
#include "tools/kqasm/drafts.h"

namespace kqasm::detail {
namespace {

// Upper bounds, inclusive, for the operand ranges and for indices in references.
constexpr __int128 kU8 = 0xFF;
constexpr __int128 kU16 = 0xFFFF;
constexpr __int128 kU32 = 0xFFFFFFFF;

// Entry i of the result is the name of v[i], so the position lookup() finds in it is the index
// that goes into the image.
template <class T, class F>
std::vector<std::string> names_of(const std::vector<T>& v, F name) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const T& e : v) out.push_back(name(e));
  return out;
}

// A name must denote exactly one entry; an index is taken as given.
int64_t lookup(const Ref& r, const std::vector<std::string>& names, std::string_view what) {
  // The index is not compared with the size of names, so a source can refer to an entry it never
  // declares. Code that goes on to use the index on a draft list must check it first, as
  // property() does.
  if (r.index >= 0) return r.index;
  int64_t found = -1;
  int count = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == r.name) {
      // The first match is kept, while counting goes on so that the message can say how many
      // declarations share the name.
      if (count++ == 0) found = static_cast<int64_t>(i);
    }
  }
  if (count == 0) fail(r.line, "unknown " + std::string(what) + " '" + r.name + "'");
  if (count > 1)
    fail(r.line, std::string(what) + " '" + r.name + "' is declared " + std::to_string(count) +
                     " times; use its index");
  return found;
}

uint32_t label(const Ref& r, const std::map<std::string, uint32_t>& labels, std::string_view where) {
  // A numeric target is used as it stands and need not match a declared label.
  if (r.index >= 0) return static_cast<uint32_t>(r.index);
  auto it = labels.find(r.name);
  if (it == labels.end()) fail(r.line, "unknown label '" + r.name + "' in " + std::string(where));
  return it->second;
}

// The keys view string literals, so they stay valid as long as the map. Names match by exact
// spelling: "Lt" gives 2, "lt" is unknown.
const std::unordered_map<std::string_view, uint8_t>& cmp_names() {
  static const std::unordered_map<std::string_view, uint8_t> k = {
      {"Eq", 0}, {"Ne", 1}, {"Lt", 2}, {"Le", 3}, {"Gt", 4}, {"Ge", 5}};
  return k;
}

// Turns the drafts into the image in one run. Each step appends to the image and resolves
// references through name lists collected earlier, so the order in run() matters and a Builder is
// meant for a single run.
class Builder {
 public:
  Builder(const Drafts& d, Image& image) : d_(d), im_(image) {}

  void run() {
    modules_and_sources();
    // All record type names are collected before the first field is resolved, so a field can name
    // its own type or one declared later.
    record_type_names_ = names_of(d_.record_types, [](const auto& t) { return t.name; });
    for (const RecordTypeDraft& t : d_.record_types) {
      RecordType r{t.name, {}};
      for (const TypeExpr& f : t.fields) r.fields.push_back(type(f));
      im_.record_types.push_back(std::move(r));
    }
    global_names_ = names_of(d_.globals, [](const auto& g) { return g.name; });
    for (const GlobalDraft& g : d_.globals) im_.globals.push_back({type(g.type), g.name});
    // Constants already in the image seed the pool before any code is encoded, so literals can
    // reuse them. emplace keeps the first of equal constants: with "a", "b", "a" the literal "a"
    // resolves to 0.
    for (size_t i = 0; i < im_.constants.size(); ++i) pool_.emplace(im_.constants[i], static_cast<uint16_t>(i));
    // Procedures, objects and jump tables are named before the first instruction is encoded,
    // because operands can refer to ones declared further down.
    procedure_names_ = names_of(d_.procedures, [](const auto& p) { return p.name; });
    object_names_ = names_of(d_.objects, [](const auto& o) { return o.name; });
    jump_table_names_ = names_of(d_.jump_tables, [](const auto& t) { return t.name; });
    for (size_t p = 0; p < d_.procedures.size(); ++p) procedure(p);
    jump_tables();
    objects();
  }

 private:
  void modules_and_sources() {
    im_.modules = d_.modules;
    // A source without modules gets one, and it is added before the names are collected, so source
    // files and procedures can refer to MAIN by name.
    if (im_.modules.empty()) im_.modules.push_back({"MAIN", 0});
    std::vector<std::string> module_names = names_of(im_.modules, [](const auto& m) { return m.name; });
    for (const SourceDraft& s : d_.sources)
      im_.source_files.push_back({static_cast<uint16_t>(lookup(s.module, module_names, "module")), s.name});
    if (im_.source_files.empty()) im_.source_files.push_back({0, "main.bas"});
  }

  TypeInit type(const TypeExpr& t) {
    TypeInit r = t.type;
    // A named record type replaces the extra field of the parsed type with its index; other types
    // keep what the parser put there.
    if (t.udt) r.extra = static_cast<uint32_t>(lookup(*t.udt, record_type_names_, "record type"));
    return r;
  }

  SignatureType sig(const SigExpr& s) {
    SignatureType r = s.type;
    if (s.udt) r.extra = static_cast<uint32_t>(lookup(*s.udt, record_type_names_, "record type"));
    return r;
  }

  void procedure(size_t index) {
    const ProcDraft& d = d_.procedures[index];
    Procedure p;
    p.name = d.name;
    if (d.module) {
      std::vector<std::string> module_names = names_of(im_.modules, [](const auto& m) { return m.name; });
      p.module = static_cast<uint16_t>(lookup(*d.module, module_names, "module"));
    }
    // An explicit kind wins, then a result type gives 2, then position decides. Without explicit
    // kinds, a first procedure with no result gets 0, a later one gets 1, and any with a result
    // gets 2, even the first.
    p.kind = d.kind ? *d.kind : d.result ? 2 : index == 0 ? 0 : 1;
    for (const ParamDraft& a : d.params) {
      Parameter param = a.param;
      if (a.udt) param.type.extra = static_cast<uint32_t>(lookup(*a.udt, record_type_names_, "record type"));
      p.parameters.push_back(std::move(param));
    }
    if (d.result) p.result = sig(*d.result);
    p.declared_param_count = d.declared_param_count;
    for (const LocalDraft& l : d.locals) p.locals.push_back({type(l.type), l.name});
    // Both values are copied from the draft and not measured from the code encoded below.
    p.instruction_count = d.instruction_count;
    p.code_length = d.code_length;
    // Local names are replaced for each procedure and must be in place before its items are
    // encoded, since operand() resolves locals through this member.
    local_names_ = names_of(d.locals, [](const auto& l) { return l.name; });
    for (const Item& it : d.items) {
      if (it.op) {
        instruction(it, d, p.code);
      } else {
        p.code.raw(it.raw, 1);
      }
    }
    im_.procedures.push_back(std::move(p));
  }

  void instruction(const Item& it, const ProcDraft& proc, Code& code) {
    std::vector<Arg> args;
    for (size_t i = 0; i < it.operands.size(); ++i) {
      // Operands are matched to the table entry by position, so the item must not hold more
      // operands than its op lists.
      Operand kind = it.op->operands[i];
      const Group& g = it.operands[i];
      // A type is read from the whole group, parentheses included, so it is handled before the
      // check that rejects them.
      if (kind == Operand::TypeInit) {
        args.push_back(type(type_expr(g, it.line)));
        continue;
      }
      if (g.call) fail(it.line, "unexpected '(' after " + g.head.text);
      // A property name means something only for the kind of its object, so it needs args[0], the
      // object index resolved in the previous round. A property given as a number goes through
      // operand() like any other.
      if (i == 1 && takes_property(*it.op) && g.head.kind == Token::Kind::Ident) {
        args.push_back(static_cast<int64_t>(property(static_cast<uint16_t>(args[0].integer), g.head.text, it.line)));
        continue;
      }
      // The operand just before a slot selects the list: 1 means globals, any other value the
      // locals of this procedure. A slot therefore cannot be an instruction's first operand.
      bool global_slot = kind == Operand::Slot && args.back().integer == 1;
      args.push_back(operand(kind, g.head, it.line, proc, global_slot));
    }
    // The opcode is the position of it.op within op_table(), so the pointer must point into that
    // table and not to a copy of the entry.
    code.emit(static_cast<Op>(it.op - op_table().data()), args);
  }

  Arg operand(Operand kind, const Token& t, int line, const ProcDraft& proc, bool global_slot) {
    auto ref = [&](int64_t max, std::string_view what) { return ref_of(t, line, max, what); };
    switch (kind) {
      case Operand::U8: return static_cast<int64_t>(parse_integer(t, line, 0, kU8));
      case Operand::U16: return static_cast<int64_t>(parse_integer(t, line, 0, kU16));
      case Operand::U32: return static_cast<int64_t>(parse_integer(t, line, 0, kU32));
      case Operand::I16: return static_cast<int64_t>(parse_integer(t, line, INT16_MIN, INT16_MAX));
      case Operand::I32: return static_cast<int64_t>(parse_integer(t, line, INT32_MIN, INT32_MAX));
      case Operand::I64: return static_cast<int64_t>(parse_integer(t, line, INT64_MIN, INT64_MAX));
      case Operand::F32: return static_cast<double>(parse_f32(t, line));
      case Operand::F64: return parse_f64(t, line);
      // Besides the two words, any number from 0 to 255 is accepted, so a source can encode a byte
      // other than 0 and 1.
      case Operand::Bool:
        if (t.is_ident("true")) return 1;
        if (t.is_ident("false")) return 0;
        return static_cast<int64_t>(parse_integer(t, line, 0, kU8));
      case Operand::CmpOp:
        if (t.kind == Token::Kind::Ident) {
          auto it = cmp_names().find(t.text);
          if (it == cmp_names().end()) fail(line, "unknown comparison '" + t.text + "'");
          return it->second;
        }
        return static_cast<int64_t>(parse_integer(t, line, 0, kU8));
      case Operand::Prompt:
        // The word is tested before the constant names, so a constant called none cannot be
        // reached by that name here.
        if (t.is_ident("none")) return kNoIndex;
        return constant(t, line);
      case Operand::Const: return constant(t, line);
      case Operand::Global: return lookup(ref(kU16, "global"), global_names_, "global");
      case Operand::Local: return lookup(ref(kU16, "local"), local_names_, "local");
      case Operand::Slot:
        return global_slot ? lookup(ref(kU16, "global"), global_names_, "global")
                           : lookup(ref(kU16, "local"), local_names_, "local");
      case Operand::RecordType: return lookup(ref(kU16, "record type"), record_type_names_, "record type");
      case Operand::Procedure: return lookup(ref(kU16, "procedure"), procedure_names_, "procedure");
      case Operand::Object: return lookup(ref(kU16, "object"), object_names_, "object");
      case Operand::JumpTable: return lookup(ref(kU16, "jump table"), jump_table_names_, "jump table");
      case Operand::SourceFile:
        // A quoted name is searched among the image's source files, so the default main.bas can be
        // named too. Two files with the same name make it ambiguous and fail in lookup().
        if (t.kind == Token::Kind::String) {
          Ref r;
          r.name = t.text;
          r.line = line;
          return lookup(r, names_of(im_.source_files, [](const auto& s) { return s.name; }), "source file");
        }
        return static_cast<int64_t>(parse_integer(t, line, 0, kU32));
      case Operand::Target: return label(ref(kU32, "label"), proc.labels, "procedure '" + proc.name + "'");
      // Labels are taken from procedure 0 whichever procedure holds the instruction, unlike
      // Target, which uses the labels of its own procedure.
      case Operand::Target0:
        if (d_.procedures.empty()) fail(line, "no procedure 0");
        return label(ref(kU32, "label"), d_.procedures[0].labels, "procedure 0");
      case Operand::DataItem: return label(ref(kU32, "DATA label"), d_.data_labels, "DATA");
      case Operand::Builtin:
        if (t.kind == Token::Kind::Ident) {
          std::optional<uint16_t> id = find_builtin(t.text);
          if (!id) fail(line, "unknown built-in '" + t.text + "'");
          return *id;
        }
        return static_cast<int64_t>(parse_integer(t, line, 0, kU16));
      // instruction() encodes types itself and never passes this kind on.
      case Operand::TypeInit: break;
    }
    fail(line, "operand kind without encoding");
  }

  // A string literal reuses an equal constant, or is appended to the pool.
  int64_t constant(const Token& t, int line) {
    if (t.kind == Token::Kind::String) {
      // The size before the append is the index the new constant will have. With three constants
      // in the pool, a new literal gets 3, and a later use of the same text finds 3 again.
      auto [it, added] = pool_.emplace(t.text, static_cast<uint16_t>(im_.constants.size()));
      if (added) {
        // Index 65535 is the last that fits. With 65536 constants present the cast above has
        // wrapped to 0, but fail() throws before that value can be used.
        if (im_.constants.size() > kU16) fail(line, "more than 65536 constants");
        im_.constants.push_back(t.text);
      }
      return it->second;
    }
    // Only names from the source are searched; a literal appended above has no name.
    return lookup(ref_of(t, line, kU16, "constant"), d_.constant_names, "constant");
  }

  void jump_tables() {
    for (const JumpTableDraft& t : d_.jump_tables) {
      const ProcDraft& p = d_.procedures[static_cast<size_t>(lookup(t.procedure, procedure_names_, "procedure"))];
      JumpTable out;
      // Entries are resolved against the labels of the procedure the table names, so the same
      // label in another procedure does not interfere.
      for (const Ref& e : t.entries) out.entries.push_back(label(e, p.labels, "procedure '" + p.name + "'"));
      im_.jump_tables.push_back(std::move(out));
    }
  }

  uint16_t object(const Ref& r) { return static_cast<uint16_t>(lookup(r, object_names_, "object")); }

  // A property of object `index` by name, looked up in the list of the object's kind.
  uint16_t property(uint16_t index, const std::string& name, int line) {
    // A numeric object reference may lie past the declared objects. Without a draft there is no
    // kind, and so no property list to search.
    if (index >= d_.objects.size())
      fail(line, "property '" + name + "' of object " + std::to_string(index) + ", which the source does not declare");
    const ObjectDraft& o = d_.objects[index];
    const std::optional<uint16_t> p = find_property(o.kind, name);
    if (!p) {
      const auto kinds = control_kind_names();
      // A kind beyond the known names is shown by its number.
      const std::string kind = o.kind < kinds.size() ? std::string(kinds[o.kind]) : "kind " + std::to_string(o.kind);
      fail(line, "unknown property '" + name + "' of " + kind + " '" + o.name + "'");
    }
    return *p;
  }

  void objects() {
    for (const ObjectDraft& d : d_.objects) {
      Object o{d.name, d.kind, {}, d.is_array, kNoIndex};
      // Parents are resolved through the full name list, so a child may be declared before its
      // parent.
      if (d.parent) o.parent = object(*d.parent);
      if (d.form_name) {
        // An explicit form name wins. Otherwise the direct parent's name is used, not that of the
        // outermost ancestor: a child of Frame1, itself inside Form1, gets Frame1. The bounds
        // check covers a parent given by a number that no declared object has.
        o.form_name = *d.form_name;
      } else if (d.parent && o.parent < d_.objects.size()) {
        o.form_name = d_.objects[o.parent].name;
      }
      im_.objects.push_back(std::move(o));
    }
    for (const EventDraft& e : d_.events) {
      im_.event_bindings.push_back(
          {object(e.object), e.event, static_cast<uint16_t>(lookup(e.procedure, procedure_names_, "procedure"))});
    }
    if (d_.start_form) im_.start_form = object(*d_.start_form);
    for (const PropertySetDraft& s : d_.property_sets) {
      PropertySet out{object(s.object), s.element, {}};
      for (const PropertyDraft& p : s.properties) {
        // The value is copied because the drafts are const; a named object then fills in its
        // reference.
        InitialValue v = p.value;
        if (p.object) v.ref_object = object(*p.object);
        // An empty name marks a property given by number, which is written unchecked. A name is
        // looked up by the kind of the object this set belongs to.
        out.properties.emplace_back(p.name.empty() ? p.index : property(out.object, p.name, p.line), std::move(v));
      }
      im_.property_sets.push_back(std::move(out));
    }
  }

  const Drafts& d_;
  Image& im_;
  // Maps each constant's text to the index of its first occurrence in im_.constants; both must
  // grow together.
  std::unordered_map<std::string, uint16_t> pool_;
  std::vector<std::string> record_type_names_, global_names_, procedure_names_, object_names_,
      jump_table_names_, local_names_;
};

}  // namespace

// Expects the image to hold the source's constants already. A failure leaves the image partly
// filled, so the writer should then be dropped, as assemble_writer does.
void build_image(const Drafts& d, ImageWriter& w) { Builder(d, w.image).run(); }

}  // namespace kqasm::detail
