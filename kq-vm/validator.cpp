// The validator: every table reference of a decoded program and its initial form data.
#include <map>
#include <set>
#include <utility>

#include "kq-runtime/builtin_ids.h"
#include "kq-ui/catalogue.h"
#include "kq-vm/bytecode.h"

namespace kqvm {
namespace {

using kqui::ControlKind;
using kqui::PropertyType;
using kqui::PropertyValue;
using kqruntime::ObjRef;
using kqruntime::ObjRefKind;

// Methods per control kind, by kind number.
constexpr std::uint8_t kMethodCounts[19] = {12, 4, 6, 4, 0, 0, 0, 3, 3, 3, 6, 0, 4, 8, 4, 0, 3, 2, 3};

using ObjKey = std::pair<std::uint16_t, std::uint32_t>;  // (object, element)

// Walks a Program without changing it and answers yes or no: false at the first index, count or
// value that does not fit. The order of the checks matters, because later ones index tables with
// numbers that earlier ones have bounded. Nothing is repaired and no reason is reported.
class Validator {
 public:
  explicit Validator(const Program& p) : p_(p) {}

  bool run() {
    // The && chain stops at the first failure, and each step leans on those before it:
    // table_sizes() makes modules[0] and procedures[0] exist, objects() bounds the parent indices,
    // and property_sets() bounds the object numbers that parents() passes to kind_of().
    return table_sizes() && modules_and_types() && objects() && property_sets() && parents() && procedures();
  }

  // One procedure added to an already checked program, with the tables it may have grown. It was
  // built in memory, not decoded: its kind and every instruction must also be what the loader can
  // produce.
  bool run_one(std::size_t index) {
    if (!table_sizes() || index >= p_.procedures.size()) return false;
    // Source files are checked again because the added procedure may have brought new ones; the
    // other checks of modules_and_types() are not repeated.
    for (const SourceFile& f : p_.source_files)
      if (f.module >= p_.modules.size()) return false;
    const Procedure& proc = p_.procedures[index];
    // procedure_ok() compares the kind only with 2 and 3, so a kind of 7 would pass there as a
    // procedure without a result.
    if (proc.kind >= 4) return false;
    for (const Instr& in : proc.code)
      if (!instr_decodable(in)) return false;
    return procedure_ok(proc);
  }

 private:
  bool table_sizes() const {
    // The limits keep indices within 16-bit operands. Objects and constants stop at 65534 entries,
    // so their highest index is 65533; for constants this keeps 0xFFFF free, which Input accepts
    // in place of an index.
    return !p_.procedures.empty() && p_.procedures.size() <= 65535 && !p_.source_files.empty() &&
           !p_.modules.empty() && p_.modules.size() <= 65535 && p_.objects.size() <= 65534 &&
           p_.constants.size() <= 65534 && p_.global_types.size() <= 65535 &&
           p_.global_names.size() == p_.global_types.size();
  }

  // The limit is exclusive, and extra counts as a record type index only when the kind is Udt; for
  // other kinds it is ignored.
  bool udt_ok(const TypeInit& t, std::size_t limit) const {
    return t.kind != ValueType::Udt || t.extra < limit;
  }

  bool modules_and_types() const {
    for (const ModuleEntry& m : p_.modules)
      if (m.option_base > 1) return false;
    if (p_.main_option_base != p_.modules[0].option_base) return false;
    for (const SourceFile& f : p_.source_files)
      if (f.module >= p_.modules.size()) return false;
    for (const TypeInit& g : p_.global_types)
      if (!udt_ok(g, p_.record_types.size())) return false;
    // Passing j as the limit rules out a record that contains itself, directly or through others:
    // type 2 may hold types 0 and 1, but not 2 or 3. Nesting therefore always ends.
    for (std::size_t j = 0; j < p_.record_types.size(); ++j)
      for (const TypeInit& f : p_.record_types[j].field_types)
        if (!udt_ok(f, j)) return false;  // only record types defined before this one
    return true;
  }

  ControlKind kind_of(std::uint16_t object) const { return static_cast<ControlKind>(p_.objects[object].kind); }

  bool objects() const {
    for (std::size_t j = 0; j < p_.objects.size(); ++j) {
      const ObjectDefinition& o = p_.objects[j];
      if (!o.parent) {
        if (o.form_name) return false;
      } else {
        // A parent must have a smaller index, so the definitions alone cannot form a cycle, and
        // the name is compared with that of the direct parent. An object without a parent must
        // carry no form name.
        if (*o.parent >= j || !o.form_name || *o.form_name != p_.objects[*o.parent].name) return false;
      }
    }
    if (p_.start_form && (*p_.start_form >= p_.objects.size() || kind_of(*p_.start_form) != ControlKind::Form))
      return false;
    for (const EventBinding& b : p_.event_bindings)
      if (b.object >= p_.objects.size() || b.procedure >= p_.procedures.size()) return false;
    return true;
  }

  bool value_fits(const kqui::PropertyDescriptor& d, const PropertyValue& v, std::uint32_t element) const {
    // The numbering of PropertyType has to match the order of the alternatives in PropertyValue.
    // Once this test has passed, the std::get calls below cannot throw.
    if (static_cast<std::size_t>(d.type) != v.index()) return false;
    switch (d.type) {
      case PropertyType::Integer: {
        const std::int32_t i = std::get<0>(v);
        if (d.min && i < *d.min) return false;
        if (d.max && i > *d.max) return false;
        // INDEX must repeat the element its property set belongs to. Both sides are widened to 64
        // bits, so that -1 does not compare equal to element 4294967295.
        if (d.name == "INDEX" && std::int64_t{i} != std::int64_t{element}) return false;
        return true;
      }
      case PropertyType::Single: {
        const float f = std::get<1>(v);
        // NaN fails f == f; an infinity passes that but fails the second test, since infinity
        // minus infinity is NaN.
        return f == f && f - f == 0.0f;  // finite
      }
      case PropertyType::ObjectRef: {
        const ObjRef& r = std::get<4>(v);
        // Only the object number is bounded here. Whether the element exists is tested in
        // parents(), and only for PARENT.
        return r.is_none() || r.object < p_.objects.size();
      }
      default: return true;
    }
  }

  bool property_sets() {
    std::set<ObjKey> seen;
    for (const InitialProperties& set : p_.initial_properties) {
      if (set.object >= p_.objects.size()) return false;
      // A second set for the same object and element is refused, so no property can be given two
      // initial values by separate sets.
      if (!seen.emplace(set.object, set.element).second) return false;
      if (set.element != 0 && !p_.objects[set.object].is_array) return false;
      const auto catalogue = kqui::properties_of_kind(kind_of(set.object));
      for (const auto& [index, value] : set.properties) {
        if (index >= catalogue.size() || !value_fits(catalogue[index], value, set.element)) return false;
      }
    }
    return true;
  }

  // Builds a map from each object or array element to its parent, first from the definitions and
  // then from PARENT values, and follows every chain to its root. Keys are element 0 of each
  // object plus each element that has a property set of its own.
  bool parents() const {
    std::map<ObjKey, std::optional<ObjKey>> parent;
    for (std::size_t j = 0; j < p_.objects.size(); ++j) {
      const auto& o = p_.objects[j];
      parent[{static_cast<std::uint16_t>(j), 0}] =
          o.parent ? std::optional<ObjKey>(ObjKey{*o.parent, 0}) : std::nullopt;
    }
    for (const InitialProperties& set : p_.initial_properties) {
      const ObjKey key{set.object, set.element};
      // Without a PARENT value an element takes the parent of element 0 as it stands now,
      // including a change made by an earlier set for element 0.
      std::optional<ObjKey> target = parent[{set.object, 0}];
      if (auto entry = kqui::find_property(kind_of(set.object), "PARENT")) {
        auto it = set.properties.find(entry->index);
        if (it != set.properties.end() && it->second.index() == 4) {
          const ObjRef& r = std::get<4>(it->second);
          if (r.kind == ObjRefKind::None) target = std::nullopt;
          else if (r.kind == ObjRefKind::Plain) target = ObjKey{r.object, 0};
          else target = ObjKey{r.object, static_cast<std::uint32_t>(r.element)};
        }
      }
      parent[key] = target;
    }
    // PARENT values may point to higher indices, so cycles become possible here: if object 2 has
    // parent 1 and a PARENT value puts 1 under 2, the walk goes 1, 2, 1 and fails on the second
    // insert.
    for (const auto& [start, unused] : parent) {
      std::set<ObjKey> visited;
      ObjKey key = start;
      for (;;) {
        if (!visited.insert(key).second) return false;  // a cycle
        auto it = parent.find(key);
        // For example, a reference to element 5 of an array that has no property set for element
        // 5.
        if (it == parent.end()) return false;  // a parent that does not exist
        if (!it->second) break;
        key = *it->second;
      }
    }
    return true;
  }

  // Tells whether the local slot of a parameter has the initial type its declaration requires.
  // Codes 0 to 5 equal the ValueType numbers; 6 and 7 must also agree in extra, so a slot of
  // record type 1 does not match a parameter of record type 2.
  bool local_matches(const Parameter& par, const TypeInit& slot) const {
    if (par.first_flag) return slot.kind == ValueType::Empty;
    const std::uint8_t c = par.type.code;
    if (c <= 5) return static_cast<std::uint8_t>(slot.kind) == c;
    if (c == 6) return slot.kind == ValueType::FixedStr && slot.extra == par.type.extra;
    if (c == 7) return slot.kind == ValueType::Udt && slot.extra == par.type.extra;
    return slot.kind == ValueType::Empty;  // 8 and 9
  }

  bool procedures() const {
    for (const Procedure& proc : p_.procedures)
      if (!procedure_ok(proc)) return false;
    return true;
  }

  bool procedure_ok(const Procedure& proc) const {
    const std::size_t types = p_.record_types.size();
    if (proc.module >= p_.modules.size()) return false;
    // Parameters occupy the first local slots, so there must be at least as many slots as
    // parameters; the loop over local_matches() below relies on this when it indexes local_types.
    if (proc.param_count != proc.parameters.size() || proc.local_types.size() < proc.param_count ||
        proc.local_names.size() != proc.local_types.size())
      return false;
    for (const TypeInit& t : proc.local_types)
      if (!udt_ok(t, types)) return false;
    for (const Parameter& par : proc.parameters)
      if (par.type.code == 7 && par.type.extra >= types) return false;
    if (proc.result && proc.result->code == 7 && proc.result->extra >= types) return false;
    // Kinds 2 and 3 must have a result type and the other kinds must not.
    if (proc.result.has_value() != (proc.kind == 2 || proc.kind == 3)) return false;
    for (std::size_t i = 0; i < proc.parameters.size(); ++i)
      if (!local_matches(proc.parameters[i], proc.local_types[i])) return false;
    for (const Instr& in : proc.code)
      if (!instruction_ok(proc, in)) return false;
    return true;
  }

  bool slot_ok(const Procedure& proc, bool global, std::uint16_t slot) const {
    return global ? slot < p_.global_types.size() : slot < proc.local_types.size();
  }

  bool object_property_ok(std::uint16_t object, std::uint16_t property) const {
    return object < p_.objects.size() &&
           (property & 0x7FFFu) < kqui::properties_of_kind(kind_of(object)).size();
  }

  // Checks the operands of one instruction against the tables they index. Jump targets are
  // measured against the procedure's own code, so the same instruction can be valid in one
  // procedure and not in another.
  bool instruction_ok(const Procedure& proc, const Instr& in) const {
    const std::size_t code_len = proc.code.size();
    const std::size_t main_len = p_.procedures[0].code.size();
    switch (in.op) {
      case Op::PushStr: case Op::Unsupported:
      case Op::LoadDynamicObjectProperty: case Op::StoreDynamicObjectProperty:
        return in.u16(0) < p_.constants.size();
      case Op::Source: return in.u32(0) < p_.source_files.size();
      case Op::PushUdtId: return in.u16(0) < p_.record_types.size();
      case Op::LoadGlobal: case Op::StoreGlobal: case Op::MakeRefGlobal:
        return in.u16(0) < p_.global_types.size();
      case Op::LoadLocal: case Op::StoreLocal: case Op::LoadRef: case Op::StoreRef: case Op::MakeRefLocal:
        return in.u16(0) < proc.local_types.size();
      case Op::LoadArr: case Op::DimArr: case Op::RedimArr: case Op::CommonArr:
        return udt_ok(in.type(3), p_.record_types.size()) && slot_ok(proc, in.flag(0), in.u16(1));
      case Op::EraseSlot: return slot_ok(proc, in.flag(0), in.u16(1));
      case Op::Jump: case Op::JumpIfFalse: case Op::JumpIfTrue: case Op::Gosub: case Op::RetGosubTo:
      case Op::OnErrorLocal: case Op::ResumeLabel:
        return in.u32(0) < code_len;
      // Both handlers run in procedure 0, so their targets index procedure 0's code.
      case Op::OnErrorGoto: return in.u32(0) < main_len;
      case Op::TrapDefine: return in.u8(0) < 4 && in.u32(1) < main_len;
      case Op::TrapDisable: return in.u8(0) < 4;
      case Op::TrapSet: return in.u8(0) < 4 && in.u8(1) < 3;
      case Op::OnJump: {
        if (in.u16(0) >= p_.jump_tables.size()) return false;
        // Targets are tested for each OnJump that uses the table, against the code of the
        // procedure it stands in; a table shared by two procedures must fit the shorter one.
        for (std::uint32_t t : p_.jump_tables[in.u16(0)].targets)
          if (t >= code_len) return false;
        return true;
      }
      case Op::Run: return in.u8(0) < 3;
      case Op::ReadData: return in.u8(0) < 2;
      // Equality is allowed: with 3 data items, 3 is the position after the last one, and 0 is
      // valid when there are none.
      case Op::Restore: return in.u32(0) <= p_.data_items.size();
      case Op::Call:
        // The argument count must match exactly; the range test comes first because it guards the
        // lookup.
        return in.u16(0) < p_.procedures.size() && in.u8(1) == p_.procedures[in.u16(0)].param_count;
      case Op::CallBuiltin: return in.u16(0) < kqruntime::kBuiltinCount;  // a larger id is refused at load
      case Op::LoadObjectProperty: case Op::StoreObjectProperty:
      case Op::LoadObjectIndexedProperty: case Op::StoreObjectIndexedProperty:
        return object_property_ok(in.u16(0), in.u16(1));
      case Op::PushObject: case Op::ObjectLoad: return in.u16(0) < p_.objects.size();
      case Op::TypeOf: return in.u8(0) < 19;
      case Op::ObjectMethod: case Op::ObjectMethodFn:
        // The count is an exclusive limit: kind 0 has 12 methods, numbered 0 to 11, and a kind
        // with count 0 accepts none.
        return in.u16(0) < p_.objects.size() && in.u16(1) < kMethodCounts[p_.objects[in.u16(0)].kind];
      case Op::Input: return in.u16(2) == 0xFFFF || in.u16(2) < p_.constants.size();
      case Op::GetPut:
        // The record type operand is examined only for type code 7.
        return in.u8(2) <= 8 && (in.u8(2) != 7 || in.u16(3) < p_.record_types.size());
      // An op without a case passes unexamined, so a new op whose operand is an index needs its
      // own case above.
      default: return true;
    }
  }

  // Held by reference, so the program must outlive the validator; both functions below use a
  // temporary that ends within the call.
  const Program& p_;
};

}  // namespace

Result<void, LoadError> validate_program(const Program& program) {
  if (!Validator(program).run()) return Err(LoadError::corrupt(detail::kInvalidReference));
  return {};
}

Result<void, LoadError> validate_procedure(const Program& program, std::size_t index) {
  if (!Validator(program).run_one(index)) return Err(LoadError::corrupt(detail::kInvalidReference));
  return {};
}

}  // namespace kqvm
