// References, arrays and records: the place primitives and their instructions.
#include <algorithm>
#include <unordered_set>

#include "kq-vm/interp.h"

namespace kqvm {

using Kind = Value::Kind;
using kqruntime::ArrayBody;
using kqruntime::ArrayHandle;
using kqruntime::Bounds;
using kqruntime::RecordBody;
using kqruntime::RecordHandle;
using kqruntime::Reference;
namespace err = kqruntime::err;

std::vector<Value> clone_value_list(std::span<const Value> values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(v.clone());
  return out;
}

namespace {

// Fields cloned; a nested record gets a fresh body of its own, and so on down, with texts and
// arrays shared. A record that holds itself (the stores refuse to build one) would be shared at
// the point where it repeats on the path from the root, so the copy always ends. The walk keeps
// its own stack: a chain of records built at run time can be of any length.
std::vector<Value> deep_copy_values(const RecordHandle& root) {
  std::vector<Value> out;
  {
    auto body = root.read();
    out = body->fields;
  }
  struct Step {
    Value* place;          // a Record value still sharing its source body; null: leave `source`
    const void* source;
  };
  std::vector<Step> work;
  std::unordered_set<const void*> path{root.identity()};
  const auto push_fields = [&](std::vector<Value>& fields) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
      if (it->is(Kind::Record)) work.push_back({&*it, it->as_record().identity()});
  };
  push_fields(out);
  while (!work.empty()) {
    const Step step = work.back();
    work.pop_back();
    if (!step.place) {
      path.erase(step.source);
      continue;
    }
    if (path.count(step.source)) continue;  // it repeats on the path: stays shared
    RecordBody copy;
    {
      auto body = step.place->as_record().read();
      copy.fields = body->fields;
    }
    copy.charge_fields();
    *step.place = Value::record(RecordHandle::make(std::move(copy)));
    path.insert(step.source);
    work.push_back({nullptr, step.source});
    // The new body is reached only through this copy; its field list no longer changes.
    push_fields(step.place->as_record().write()->fields);
  }
  return out;
}

// Whether v leads to the body `target`: through a record's fields, an array's elements, or the
// array or record that an element or field reference holds. A body that came to hold a value
// leading back to itself would keep itself alive: such a store is refused. The walk keeps its own
// stack and visits each body once; `target` itself is never borrowed (it may be borrowed already).
bool leads_to(const Value& v, const void* target) {
  // The body a value holds, or null for one that holds none.
  const auto body_of = [](const Value& x) -> const void* {
    if (x.is(Kind::Record)) return x.as_record().identity();
    if (x.is(Kind::Array)) return x.as_array().identity();
    if (x.is(Kind::Ref)) {
      const Reference& r = x.as_ref();
      if (r.kind() == Reference::Kind::Element) return r.element_array().identity();
      if (r.kind() == Reference::Kind::Field) return r.field_root().identity();
    }
    return nullptr;
  };
  if (!body_of(v)) return false;
  std::vector<Value> work{v};  // shared copies: no borrow spans the walk
  std::unordered_set<const void*> seen;
  while (!work.empty()) {
    const Value x = std::move(work.back());
    work.pop_back();
    const void* id = body_of(x);
    if (id == target) return true;
    if (!seen.insert(id).second) continue;
    const auto take = [&](const std::vector<Value>& values) {
      for (const Value& e : values)
        if (body_of(e)) work.push_back(e);
    };
    if (x.is(Kind::Record)) take(x.as_record().read()->fields);
    else if (x.is(Kind::Array)) take(x.as_array().read()->elements);
    else if (x.as_ref().kind() == Reference::Kind::Field) take(x.as_ref().field_root().read()->fields);
    else take(x.as_ref().element_array().read()->elements);
  }
  return false;
}

}  // namespace

bool Vm::held_by_places_only(const void* body, std::uint64_t count, std::uint64_t extra) const {
  std::uint64_t n = extra;
  const auto tally = [&](const Value& v) {
    if (v.is(Kind::Record)) n += v.as_record().identity() == body;
    else if (v.is(Kind::Array)) n += v.as_array().identity() == body;
    else if (v.is(Kind::Ref) && v.as_ref().kind() == Reference::Kind::Element) n += v.as_ref().element_array().identity() == body;
    else if (v.is(Kind::Ref) && v.as_ref().kind() == Reference::Kind::Field) n += v.as_ref().field_root().identity() == body;
  };
  for (const Value& v : globals_) tally(v);
  for (const Value& v : slots_) tally(v);
  for (const Value& v : stack_) tally(v);
  return n == count;
}

Result<ArrayBody, RuntimeError> Vm::build_array(Bounds bounds, const TypeInit& element) {
  auto body = ArrayBody::create(std::move(bounds), element, program_.record_types, cost_);
  if (body) {
    const std::uint64_t n = body->elements.size();
    // A unit per 16 cells (512 bytes built) and per cache line of element defaults.
    charge_work(n / 16 + cost_.array_bytes(n, element) / 64);
  }
  return body;
}

Value& Vm::slot_mut(bool global, std::uint16_t slot) {
  if (global) {
    KQ_CHECK(slot < globals_.size(), "globale Variable außerhalb der Tabelle");
    return globals_[slot];
  }
  const std::uint64_t base = frames_.empty() ? 0 : top().slot_base;
  KQ_CHECK(base + slot < slots_.size(), "lokaler Platz außerhalb der Liste");
  return slots_[base + slot];
}

Result<Value, RuntimeError> Vm::read_through_ref(const Reference& ref) const {
  switch (ref.kind()) {
    case Reference::Kind::Global:
      KQ_CHECK(ref.global_index() < globals_.size(), "globale Referenz außerhalb der Tabelle");
      return globals_[ref.global_index()];
    case Reference::Kind::Local:
      // A reference that outlived its frame can name a slot beyond the list.
      if (ref.local_slot() >= slots_.size()) return Err(RuntimeError{err::InternalError});
      return slots_[ref.local_slot()];
    case Reference::Kind::Element: {
      auto body = ref.element_array().read();
      // The array may have been made smaller by REDIM since the reference was made.
      if (ref.element_index() >= body->elements.size()) return Err(RuntimeError{err::SubscriptOutOfRange});
      return body->elements[ref.element_index()];
    }
    case Reference::Kind::Field: {
      Value current = Value::record(ref.field_root());
      for (std::uint16_t step : ref.field_path()) {
        if (!current.is(Kind::Record)) return Err(RuntimeError{err::TypeMismatch});
        Value next;
        {
          auto body = current.as_record().read();
          if (step >= body->fields.size()) return Err(RuntimeError{err::InternalError});
          next = body->fields[step];
        }
        current = std::move(next);
      }
      return current;
    }
  }
  kqbase::fatal("unbekannte Referenzart");
}

Result<void, RuntimeError> Vm::store_through_ref(const Reference& ref, Value value) {
  const auto fail = [](std::uint16_t code) { return Err(RuntimeError{code}); };
  switch (ref.kind()) {
    case Reference::Kind::Global:
      KQ_CHECK(ref.global_index() < globals_.size(), "globale Referenz außerhalb der Tabelle");
      globals_[ref.global_index()] = std::move(value);
      return {};
    case Reference::Kind::Local:
      if (ref.local_slot() >= slots_.size()) return fail(err::InternalError);
      slots_[ref.local_slot()] = std::move(value);
      return {};
    case Reference::Kind::Element: {
      if (leads_to(value, ref.element_array().identity())) return fail(err::TypeMismatch);
      auto body = ref.element_array().write();
      if (ref.element_index() >= body->elements.size()) return fail(err::SubscriptOutOfRange);
      body->elements[ref.element_index()] = std::move(value);
      return {};
    }
    case Reference::Kind::Field: {
      const auto& path = ref.field_path();
      RecordHandle record = ref.field_root();
      for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Value next;
        {
          auto body = record.read();
          if (path[i] >= body->fields.size()) return fail(err::InternalError);
          next = body->fields[path[i]];
        }
        if (!next.is(Kind::Record)) return fail(err::TypeMismatch);
        record = next.as_record();
      }
      if (leads_to(value, record.identity())) return fail(err::TypeMismatch);
      auto body = record.write();
      if (path.empty() || path.back() >= body->fields.size()) return fail(err::InternalError);
      body->fields[path.back()] = std::move(value);
      return {};
    }
  }
  return fail(err::InternalError);
}

Result<Value, RuntimeError> Vm::resolve_value(const Value& value) const {
  if (value.is(Kind::Ref)) return read_through_ref(value.as_ref());
  return value;
}

Result<std::string, RuntimeError> Vm::value_as_text(const Value& value) const {
  auto v = resolve_value(value);
  if (!v) return Err(v.error());
  if (!v->is(Kind::Str)) return Err(RuntimeError{err::TypeMismatch});
  return v->as_str().to_text();
}

Result<std::int32_t, RuntimeError> Vm::value_as_long(const Value& value) const {
  auto v = resolve_value(value);
  if (!v) return Err(v.error());
  if (v->is(Kind::Int)) return std::int32_t{v->as_i2()};
  if (v->is(Kind::Lng)) return v->as_i4();
  return Err(RuntimeError{err::TypeMismatch});
}

Vm::Step Vm::array_in_slot(bool global, std::uint16_t slot, std::size_t dims, const TypeInit& element,
                           ArrayHandle& out) {
  Value& place = slot_mut(global, slot);
  if (place.is(Kind::Array)) {
    out = place.as_array();
    return Step::Continue;
  }
  if (!place.is_empty()) return raise(err::TypeMismatch);
  const std::int32_t base = current_option_base();
  auto body = build_array(Bounds(dims, {base, 10}), element);
  if (!body) return raise(body.error().code);
  out = ArrayHandle::make(std::move(body).value());
  // slot_mut again: the place cannot move, but keep the reference fresh for clarity.
  slot_mut(global, slot) = Value::array(out);
  return Step::Continue;
}

Vm::Step Vm::exec_data(const Instr& in) {
  switch (in.op) {
    case Op::LoadRef: {
      const Value& slot = slot_mut(false, in.u16(0));
      if (!slot.is(Kind::Ref)) {
        stack_.push_back(slot);
        return Step::Continue;
      }
      auto v = read_through_ref(slot.as_ref());
      if (!v) return raise(v.error().code);
      stack_.push_back(std::move(v).value());
      return Step::Continue;
    }
    case Op::StoreRef: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      Value& slot = slot_mut(false, in.u16(0));
      if (!slot.is(Kind::Ref)) {
        slot = std::move(v);
        return Step::Continue;
      }
      const Reference ref = slot.as_ref();
      if (auto stored = store_through_ref(ref, std::move(v)); !stored) return raise(stored.error().code);
      return Step::Continue;
    }
    case Op::MakeRefGlobal:
      stack_.push_back(Value::ref(Reference::global(in.u16(0))));
      return Step::Continue;
    case Op::MakeRefLocal: {
      const std::uint64_t base = frames_.empty() ? 0 : top().slot_base;
      stack_.push_back(Value::ref(Reference::local(static_cast<std::uint32_t>(base + in.u16(0)))));
      return Step::Continue;
    }
    case Op::MakeRefElem: case Op::LoadElem: {
      std::vector<std::int32_t> subs;
      if (!pop_subscripts(in.u8(0), subs)) return Step::Error;
      ArrayHandle array;
      if (!pop_array(array)) return Step::Error;
      std::uint32_t index;
      {
        auto body = array.read();
        auto li = ArrayBody::linear_index(body->bounds, subs);
        if (!li) return raise(li.error().code);
        index = *li;
        if (in.op == Op::LoadElem) {
          stack_.push_back(body->elements[index]);
          return Step::Continue;
        }
      }
      stack_.push_back(Value::ref(Reference::element(std::move(array), index)));
      return Step::Continue;
    }
    case Op::StoreElem: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      std::vector<std::int32_t> subs;
      if (!pop_subscripts(in.u8(0), subs)) return Step::Error;
      ArrayHandle array;
      if (!pop_array(array)) return Step::Error;
      // Only a body that some array or record holds can be reached from the value: the walk is
      // left out for one that the variables and the stack alone hold (this popped handle too).
      if (!held_by_places_only(array.identity(), array.use_count(), 1) && leads_to(v, array.identity()))
        return raise(err::TypeMismatch);
      auto body = array.write();
      auto li = ArrayBody::linear_index(body->bounds, subs);
      if (!li) return raise(li.error().code);
      body->elements[*li] = std::move(v);
      return Step::Continue;
    }
    case Op::MakeRefField: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      if (v.is(Kind::Record)) {
        stack_.push_back(Value::ref(Reference::field(v.as_record(), {in.u16(0)})));
        return Step::Continue;
      }
      if (v.is(Kind::Ref) && v.as_ref().kind() == Reference::Kind::Field) {
        // Records nest at most kMaxRecordNesting deep, so a longer path names no field: its last
        // step would be taken on a value that is no record. Refused here, a MakeRefField loop
        // cannot grow (and copy) a path without end.
        if (v.as_ref().field_path().size() >= kqruntime::kMaxRecordNesting) return raise(err::TypeMismatch);
        stack_.push_back(Value::ref(v.as_ref().with_field(in.u16(0))));
        return Step::Continue;
      }
      return raise(err::TypeMismatch);
    }
    case Op::LoadArr: {
      ArrayHandle array;
      if (array_in_slot(in.flag(0), in.u16(1), in.u8(2), in.type(3), array) != Step::Continue) return Step::Error;
      stack_.push_back(Value::array(std::move(array)));
      return Step::Continue;
    }
    case Op::DimArr: case Op::CommonArr: {
      Bounds bounds;
      if (!pop_bound_pairs(in.u8(2), bounds)) return Step::Error;
      Value& place = slot_mut(in.flag(0), in.u16(1));
      const TypeInit element = in.type(3);
      if (in.op == Op::CommonArr && place.is(Kind::Array)) {
        auto body = place.as_array().read();
        const TypeInit& have = body->element_type;
        const bool same_type = have.kind == element.kind &&
                               ((have.kind != ValueType::Udt && have.kind != ValueType::FixedStr) ||
                                have.extra == element.extra);
        if (!same_type || body->bounds != bounds) return raise(err::TypeMismatch);
        return Step::Continue;
      }
      if (!place.is_empty()) return raise(err::DuplicateDefinition);
      auto body = build_array(std::move(bounds), element);
      if (!body) return raise(body.error().code);
      slot_mut(in.flag(0), in.u16(1)) = Value::array(ArrayHandle::make(std::move(body).value()));
      return Step::Continue;
    }
    case Op::RedimArr: {
      Bounds bounds;
      if (!pop_bound_pairs(in.u8(2), bounds)) return Step::Error;
      auto fresh = build_array(std::move(bounds), in.type(3));
      if (!fresh) return raise(fresh.error().code);
      Value& place = slot_mut(in.flag(0), in.u16(1));
      if (place.is(Kind::Array)) {
        // The body keeps its identity: every holder of the array sees the new one.
        ArrayBody old;
        {
          auto body = place.as_array().write();
          old = std::move(*body);
          *body = std::move(fresh).value();
        }
      } else {
        place = Value::array(ArrayHandle::make(std::move(fresh).value()));
      }
      return Step::Continue;
    }
    case Op::EraseSlot:
      slot_mut(in.flag(0), in.u16(1)) = Value();
      return Step::Continue;
    case Op::ArrBound: {
      std::int32_t d;
      if (!pop_long(d)) return Step::Error;
      ArrayHandle array;
      if (!pop_array(array)) return Step::Error;
      auto body = array.read();
      if (d < 1 || static_cast<std::size_t>(d) > body->bounds.size()) return raise(err::SubscriptOutOfRange);
      const auto [lower, upper] = body->bounds[d - 1];
      stack_.push_back(Value::i4(in.flag(0) ? lower : upper));
      return Step::Continue;
    }
    case Op::LoadField: {
      RecordHandle record;
      if (!pop_record(record)) return Step::Error;
      auto body = record.read();
      if (in.u16(0) >= body->fields.size()) return raise(err::InternalError);
      stack_.push_back(body->fields[in.u16(0)]);
      return Step::Continue;
    }
    case Op::StoreField: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      RecordHandle record;
      if (!pop_record(record)) return Step::Error;
      if (!held_by_places_only(record.identity(), record.use_count(), 1) && leads_to(v, record.identity()))
        return raise(err::TypeMismatch);
      auto body = record.write();
      if (in.u16(0) >= body->fields.size()) return raise(err::InternalError);
      body->fields[in.u16(0)] = std::move(v);
      return Step::Continue;
    }
    case Op::CopyRec: {
      RecordHandle dest;
      if (!pop_record(dest)) return Step::Error;
      RecordHandle src;
      if (!pop_record(src)) return Step::Error;
      if (dest.same(src)) return Step::Continue;
      std::vector<Value> copy = deep_copy_values(src);
      // The copy's nested records are new, but its arrays and references are shared.
      for (const Value& f : copy)
        if (leads_to(f, dest.identity())) return raise(err::TypeMismatch);
      std::vector<Value> old;
      {
        auto body = dest.write();
        old = std::move(body->fields);
        body->fields = std::move(copy);
      }
      return Step::Continue;
    }
    default: break;
  }
  kqbase::fatal("exec_data: keine Datenanweisung");
}

}  // namespace kqvm
