// The burst loop: runs instructions of the top frame from the decoded form until one of them needs
// the slice's checks (frames, waits, flags), an error is raised or an outcome is returned.
#include "kq-vm/fast_code.h"
#include "kq-vm/interp.h"

namespace kqvm {

using Kind = Value::Kind;

namespace {

// Int and Lng are the first two kinds.
inline bool is_long(const Value& v) { return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(Kind::Lng); }
inline std::int32_t as_long(const Value& v) { return v.kind() == Kind::Int ? v.as_i2() : v.as_i4(); }

// The comparison of a mask (compare_mask) over a three-way result.
inline bool compare(std::uint8_t mask, int three_way) { return ((mask >> (three_way + 1)) & 1u) != 0; }

template <class T>
inline int three_way(T a, T b) {
  return (a > b) - (a < b);
}

// IEEE: with a NaN only Ne holds, and Ne is the one mask with both outer bits.
inline bool compare_dbl(std::uint8_t mask, double a, double b) {
  if (a != a || b != b) return (mask & 0x7F) == compare_mask(CmpOp::Ne);
  return compare(mask, three_way(a, b));
}

// The I4 operation of a fused record; false when the result leaves the range or divides by zero
// (the general path then raises the error).
inline bool arith(std::uint8_t kind, std::int32_t a, std::int32_t b, std::int32_t& out) {
  switch (kind) {
    case 0: return !__builtin_add_overflow(a, b, &out);
    case 1: return !__builtin_sub_overflow(a, b, &out);
    case 2: return !__builtin_mul_overflow(a, b, &out);
    case 3:
      if (b == 0) return false;
      out = b == -1 ? 0 : a % b;
      return true;
    default:
      if (b == 0 || (b == -1 && a == INT32_MIN)) return false;
      out = a / b;
      return true;
  }
}

}  // namespace

Vm::Step Vm::run_burst(Host& host) {
  CallFrame* f = &frames_.back();
  const std::vector<Instr>* instrs_of = &program_.procedures[f->procedure].code;
  const FastCode* code = fast_[f->procedure].data();
  Value* slots = slots_.data() + f->slot_base;
  std::uint64_t pc = f->pc;
  const FastCode* c = nullptr;
#define instrs (*instrs_of)
  // Inline records change nothing the boundary test reads but the statement counter, so the test
  // is made once here and again after every out-of-line instruction.
  bool quiet = boundary_is_quiet();

  // One label per FastOp, in its order; every handler dispatches the next record itself.
  static void* const kLabels[] = {
      &&L_Stmt,      &&L_SetErl,     &&L_Nop,       &&L_PushInt,    &&L_PushLng,     &&L_PushSng,
      &&L_PushDbl,   &&L_PushCur,    &&L_PushStr,   &&L_Dup,        &&L_Pop,         &&L_LoadLocal,
      &&L_StoreLocal, &&L_LoadGlobal, &&L_StoreGlobal, &&L_Jump,     &&L_JumpIfFalse, &&L_JumpIfTrue,
      &&L_AddI4,     &&L_SubI4,      &&L_MulI4,     &&L_ModI4,      &&L_CmpI4,       &&L_AddR8,
      &&L_SubR8,     &&L_MulR8,      &&L_CmpR8,     &&L_ConvI4R8,   &&L_LoadElem1,   &&L_StoreElem1,
      &&L_LoadArr,   &&L_MakeRefLocal, &&L_LoadRef, &&L_StoreRef,   &&L_Call,        &&L_RetFn,
      &&L_RetProc,
      &&L_StmtTriple, &&L_LoadLocal2, &&L_OpConstAddI4, &&L_OpConstSubI4, &&L_OpConstMulI4,
      &&L_OpConstModI4, &&L_OpConstDivI4, &&L_OpStoreAddI4, &&L_OpStoreSubI4, &&L_OpStoreMulI4,
      &&L_StepLocalI4, &&L_CmpJumpLocalI4, &&L_OpConstR8, &&L_OpStoreR8,  &&L_CallStay,  &&L_CallLeave,
      &&L_end,
  };
  static_assert(std::size(kLabels) == static_cast<std::size_t>(FastOp::EndOfCode) + 1);

  // The record at the code's end is the EndOfCode sentinel, and every program counter stays at or
  // below it: jump targets are checked by the validator, a frame's pc is only ever set from its own
  // procedure's code (RESUME checks its resume point's procedure, traps and the module handler run
  // only over a bottom frame of procedure 0, the RUN start only there), so no bound test is needed.
#define KQ_DISPATCH()                                  \
  do {                                                 \
    c = &code[pc];                                     \
    goto* kLabels[static_cast<std::size_t>(c->op)];    \
  } while (0)
// A fused record whose operands are not the expected ones runs as its first instruction.
#define KQ_UNFUSE() goto* kLabels[static_cast<std::size_t>(c->base)]
// At every jump taken, call, return and general instruction: the slice's work budget and the
// operand stack's bound. A loop cannot pass one of these points less than once per round.
#define KQ_CHECKPOINT()                                                             \
  do {                                                                             \
    if (__builtin_expect(--work_left_ == 0 || stack_.size() > kMaxStackValues, 0)) \
      goto L_checkpoint;                                                           \
  } while (0)

  KQ_DISPATCH();

L_StmtTriple: {
  const std::uint32_t line = static_cast<std::uint32_t>(c->imm.i);
  last_line_ = c->a;
  if (!quiet || ((statement_counter_ + 1) & 1023u) == 0) {
    f->pc = pc + 3;
    return statement(instrs[pc + 2], pc + 2, host);
  }
  f->line = line;
  f->source_file = c->b;
  f->column = c->c;
  f->statement_index = pc + 2;
  f->skip_next_pump = false;
  ++statement_counter_;
  pc += 3;
  KQ_DISPATCH();
}
L_Stmt: {
  if (!quiet || ((statement_counter_ + 1) & 1023u) == 0) {
    f->pc = pc + 1;
    return statement(instrs[pc], pc, host);
  }
  f->line = c->a;
  if (c->b != 0) {
    f->source_file = c->b - 1;
    f->column = c->c;
  }
  f->statement_index = pc;
  f->skip_next_pump = false;
  ++statement_counter_;
  ++pc;
  KQ_DISPATCH();
}
L_SetErl:
  last_line_ = c->a;
  ++pc;
  KQ_DISPATCH();
L_Nop:
  ++pc;
  KQ_DISPATCH();
L_PushInt:
  stack_.push_back(Value::i2(static_cast<std::int16_t>(c->imm.i)));
  ++pc;
  KQ_DISPATCH();
L_PushLng:
  stack_.push_back(Value::i4(static_cast<std::int32_t>(c->imm.i)));
  ++pc;
  KQ_DISPATCH();
L_PushSng:
  stack_.push_back(Value::r4(c->imm.f));
  ++pc;
  KQ_DISPATCH();
L_PushDbl:
  stack_.push_back(Value::r8(c->imm.d));
  ++pc;
  KQ_DISPATCH();
L_PushCur:
  stack_.push_back(Value::cy(c->imm.i));
  ++pc;
  KQ_DISPATCH();
L_PushStr:
  stack_.push_back(Value::str(*c->imm.text));
  ++pc;
  KQ_DISPATCH();
L_Dup:
  if (stack_.empty()) goto L_call;
  stack_.push_back(stack_.back());
  ++pc;
  KQ_DISPATCH();
L_Pop:
  if (stack_.empty()) goto L_call;
  stack_.pop_back();
  ++pc;
  KQ_DISPATCH();
L_LoadLocal:
  stack_.push_back(slots[c->a]);
  ++pc;
  KQ_DISPATCH();
L_LoadLocal2:
  stack_.push_back(slots[c->a]);
  stack_.push_back(slots[c->b]);
  pc += 2;
  KQ_DISPATCH();
L_StoreLocal:
  if (stack_.empty()) goto L_call;
  slots[c->a] = std::move(stack_.back());
  stack_.pop_back();
  ++pc;
  KQ_DISPATCH();
L_LoadGlobal:
  stack_.push_back(globals_[c->a]);
  ++pc;
  KQ_DISPATCH();
L_StoreGlobal:
  if (stack_.empty()) goto L_call;
  globals_[c->a] = std::move(stack_.back());
  stack_.pop_back();
  ++pc;
  KQ_DISPATCH();
L_Jump:
  pc = c->a;
  KQ_CHECKPOINT();
  KQ_DISPATCH();
L_JumpIfFalse:
L_JumpIfTrue: {
  if (stack_.empty()) goto L_call;
  const Value& v = stack_.back();
  bool truth;
  switch (v.kind()) {
    case Kind::Int: truth = v.as_i2() != 0; break;
    case Kind::Lng: truth = v.as_i4() != 0; break;
    case Kind::Dbl: truth = v.as_r8() != 0.0; break;
    default: goto L_call;  // the other kinds through the general path
  }
  stack_.pop_back();
  if (truth == (c->base == FastOp::JumpIfTrue)) {
    pc = c->a;
    KQ_CHECKPOINT();
  } else {
    ++pc;
  }
  KQ_DISPATCH();
}
L_AddI4:
L_SubI4:
L_MulI4:
L_ModI4: {
  const std::size_t n = stack_.size();
  if (n < 2 || !is_long(stack_[n - 1]) || !is_long(stack_[n - 2])) goto L_call;
  std::int32_t v;
  const auto kind = static_cast<std::uint8_t>(static_cast<int>(c->base) - static_cast<int>(FastOp::AddI4));
  if (!arith(kind, as_long(stack_[n - 2]), as_long(stack_[n - 1]), v)) goto L_call;
  stack_.pop_back();
  stack_.back().set_i4(v);
  ++pc;
  KQ_DISPATCH();
}
L_CmpI4: {
  const std::size_t n = stack_.size();
  if (n < 2 || !is_long(stack_[n - 1]) || !is_long(stack_[n - 2])) goto L_call;
  const std::int32_t l = as_long(stack_[n - 2]), r = as_long(stack_[n - 1]);
  stack_.pop_back();
  stack_.back().set_i2(compare(c->sub, three_way(l, r)) ? -1 : 0);
  ++pc;
  KQ_DISPATCH();
}
L_AddR8:
L_SubR8:
L_MulR8: {
  const std::size_t n = stack_.size();
  if (n < 2 || !stack_[n - 1].is(Kind::Dbl) || !stack_[n - 2].is(Kind::Dbl)) goto L_call;
  const double a = stack_[n - 2].as_r8(), b = stack_[n - 1].as_r8();
  const double v = c->base == FastOp::AddR8 ? a + b : c->base == FastOp::SubR8 ? a - b : a * b;
  if (v - v != 0.0 && v == v) goto L_call;  // infinite: error 6 from the general path
  stack_.pop_back();
  stack_.back().set_r8(v);
  ++pc;
  KQ_DISPATCH();
}
L_CmpR8: {
  const std::size_t n = stack_.size();
  if (n < 2 || !stack_[n - 1].is(Kind::Dbl) || !stack_[n - 2].is(Kind::Dbl)) goto L_call;
  const bool r = compare_dbl(c->sub, stack_[n - 2].as_r8(), stack_[n - 1].as_r8());
  stack_.pop_back();
  stack_.back().set_i2(r ? -1 : 0);
  ++pc;
  KQ_DISPATCH();
}
L_ConvI4R8:
  if (stack_.empty() || !is_long(stack_.back())) goto L_call;
  stack_.back().set_r8(static_cast<double>(as_long(stack_.back())));
  ++pc;
  KQ_DISPATCH();
L_LoadElem1: {
  // No object with a destructor may be alive at the dispatch, so the element lives in a block.
  {
    const std::size_t n = stack_.size();
    if (n < 2 || !is_long(stack_[n - 1]) || !stack_[n - 2].is(Kind::Array)) goto L_call;
    Value element;
    {
      auto body = stack_[n - 2].as_array().read();
      const std::int64_t s = as_long(stack_[n - 1]);
      if (body->bounds.size() != 1 || s < body->bounds[0].first || s > body->bounds[0].second) goto L_call;
      element = body->elements[static_cast<std::size_t>(s - body->bounds[0].first)];
    }
    stack_.pop_back();
    stack_.back() = std::move(element);
  }
  ++pc;
  KQ_DISPATCH();
}
L_StoreElem1: {
  const std::size_t n = stack_.size();
  if (n < 3 || !is_long(stack_[n - 2]) || !stack_[n - 3].is(Kind::Array)) goto L_call;
  {
    auto body = stack_[n - 3].as_array().write();
    const std::int64_t s = as_long(stack_[n - 2]);
    if (body->bounds.size() != 1 || s < body->bounds[0].first || s > body->bounds[0].second) goto L_call;
    body->elements[static_cast<std::size_t>(s - body->bounds[0].first)] = std::move(stack_[n - 1]);
  }
  stack_.resize(n - 3);
  ++pc;
  KQ_DISPATCH();
}
L_LoadArr: {
  const Value& place = c->sub ? globals_[c->a] : slots[c->a];
  if (!place.is(Kind::Array)) goto L_call;  // dimensioning and errors through the general path
  stack_.push_back(place);
  ++pc;
  KQ_DISPATCH();
}
L_MakeRefLocal:
  stack_.push_back(Value::ref(kqruntime::Reference::local(static_cast<std::uint32_t>(f->slot_base + c->a))));
  ++pc;
  KQ_DISPATCH();
L_LoadRef: {
  const Value& slot = slots[c->a];
  if (!slot.is(Kind::Ref)) {
    stack_.push_back(slot);
  } else {
    // Places of plain variables inline; elements and fields through the general path.
    const kqruntime::Reference& r = slot.as_ref();
    if (r.kind() == kqruntime::Reference::Kind::Local && r.local_slot() < slots_.size()) {
      stack_.push_back(slots_[r.local_slot()]);
    } else if (r.kind() == kqruntime::Reference::Kind::Global) {
      stack_.push_back(globals_[r.global_index()]);
    } else {
      goto L_call;
    }
  }
  ++pc;
  KQ_DISPATCH();
}
L_StoreRef: {
  if (stack_.empty()) goto L_call;
  Value& slot = slots[c->a];
  if (!slot.is(Kind::Ref)) {
    slot = std::move(stack_.back());
  } else {
    const kqruntime::Reference& r = slot.as_ref();
    if (r.kind() == kqruntime::Reference::Kind::Local && r.local_slot() < slots_.size() &&
        r.local_slot() != f->slot_base + c->a) {
      slots_[r.local_slot()] = std::move(stack_.back());
    } else if (r.kind() == kqruntime::Reference::Kind::Global) {
      globals_[r.global_index()] = std::move(stack_.back());
    } else {
      goto L_call;
    }
  }
  stack_.pop_back();
  ++pc;
  KQ_DISPATCH();
}
L_Call: {
  f->pc = pc + 1;
  if (const std::uint16_t e = push_frame(c->a, c->b); e != 0) return raise(e);
  goto L_frame_changed;
}
L_RetFn: {
  if (stack_.empty()) goto L_call;
  Value result = std::move(stack_.back());
  stack_.pop_back();
  pop_frame();
  stack_.push_back(std::move(result));
  goto L_frame_changed;
}
L_RetProc:
  // The end of an event procedure dispatches events; the end of the main code writes the files out.
  if (f->event_kind != EventMark::None || frames_.size() == 1) goto L_call_leave;
  pop_frame();
  goto L_frame_changed;
L_OpConstR8: {
  if (stack_.empty() || !stack_.back().is(Kind::Dbl)) KQ_UNFUSE();
  const double a = stack_.back().as_r8(), b = c->imm.d;
  double v;
  switch (c->sub) {
    case 0: v = a + b; break;
    case 1: v = a - b; break;
    case 2: v = a * b; break;
    default:
      if (b == 0.0) KQ_UNFUSE();
      v = a / b;
      break;
  }
  if (v - v != 0.0 && v == v) KQ_UNFUSE();
  stack_.back().set_r8(v);
  pc += 2;
  KQ_DISPATCH();
}
L_OpStoreR8: {
  const std::size_t n = stack_.size();
  if (n < 2 || !stack_[n - 1].is(Kind::Dbl) || !stack_[n - 2].is(Kind::Dbl)) KQ_UNFUSE();
  const double a = stack_[n - 2].as_r8(), b = stack_[n - 1].as_r8();
  const double v = c->sub == 0 ? a + b : c->sub == 1 ? a - b : a * b;
  if (v - v != 0.0 && v == v) KQ_UNFUSE();
  stack_.pop_back();
  stack_.pop_back();
  slots[c->a].set_r8(v);
  pc += 2;
  KQ_DISPATCH();
}
L_frame_changed:
  // A call or a return: go on in the new top frame unless the slice has something to check there.
  // Frames hold nothing the boundary test reads, so it stays as it was.
  if (frames_.empty() || frames_.back().modal_wait) return Step::Continue;
  f = &frames_.back();
  instrs_of = &program_.procedures[f->procedure].code;
  code = fast_[f->procedure].data();
  slots = slots_.data() + f->slot_base;
  pc = f->pc;
  KQ_CHECKPOINT();
  KQ_DISPATCH();
#define KQ_OP_CONST_I4(label, kind)                                                       \
  label : {                                                                              \
    if (stack_.empty() || !is_long(stack_.back())) KQ_UNFUSE();                          \
    std::int32_t v;                                                                      \
    if (!arith(kind, as_long(stack_.back()), static_cast<std::int32_t>(c->imm.i), v)) KQ_UNFUSE(); \
    stack_.back().set_i4(v);                                                             \
    pc += 2;                                                                             \
    KQ_DISPATCH();                                                                       \
  }
  KQ_OP_CONST_I4(L_OpConstAddI4, 0)
  KQ_OP_CONST_I4(L_OpConstSubI4, 1)
  KQ_OP_CONST_I4(L_OpConstMulI4, 2)
  KQ_OP_CONST_I4(L_OpConstModI4, 3)
  KQ_OP_CONST_I4(L_OpConstDivI4, 4)
#undef KQ_OP_CONST_I4
#define KQ_OP_STORE_I4(label, kind)                                                       \
  label : {                                                                              \
    const std::size_t n = stack_.size();                                                 \
    if (n < 2 || !is_long(stack_[n - 1]) || !is_long(stack_[n - 2])) KQ_UNFUSE();       \
    std::int32_t v;                                                                      \
    if (!arith(kind, as_long(stack_[n - 2]), as_long(stack_[n - 1]), v)) KQ_UNFUSE();    \
    stack_.pop_back();                                                                   \
    stack_.pop_back();                                                                   \
    slots[c->a].set_i4(v);                                                               \
    pc += 2;                                                                             \
    KQ_DISPATCH();                                                                       \
  }
  KQ_OP_STORE_I4(L_OpStoreAddI4, 0)
  KQ_OP_STORE_I4(L_OpStoreSubI4, 1)
  KQ_OP_STORE_I4(L_OpStoreMulI4, 2)
#undef KQ_OP_STORE_I4
L_StepLocalI4: {
  Value& s = slots[c->a];
  if (!is_long(s)) KQ_UNFUSE();
  std::int32_t v;
  if (__builtin_add_overflow(as_long(s), static_cast<std::int32_t>(c->imm.i), &v)) KQ_UNFUSE();
  s.set_i4(v);
  pc += 4;
  KQ_DISPATCH();
}
L_CmpJumpLocalI4: {
  const Value& s = slots[c->a];
  if (!is_long(s)) KQ_UNFUSE();
  const std::int32_t l = as_long(s), k = static_cast<std::int32_t>(c->imm.i);
  const bool r = compare(c->sub, three_way(l, k));
  if (r == ((c->sub & 0x80) != 0)) {
    pc = c->c;
    KQ_CHECKPOINT();
  } else {
    pc += 4;
  }
  KQ_DISPATCH();
}
L_CallLeave:
L_call_leave:
  f->pc = pc + 1;
  return execute(instrs[pc], pc, host);
L_CallStay:
L_call: {
  // The general path: the instructions that change no frame, wait or flag, and the records whose
  // operands the inline form does not handle; the burst goes on.
  f->pc = pc + 1;
  const Step s = execute(instrs[pc], pc, host);
  if (s != Step::Continue) return s;
  pc = f->pc;
  quiet = boundary_is_quiet();
  KQ_CHECKPOINT();
  KQ_DISPATCH();
}
L_checkpoint:
  // pc is the next instruction to run; the slice returns RunAgain when the work is used up.
  f->pc = pc;
  if (stack_.size() > kMaxStackValues) return raise(kqruntime::err::OutOfMemory);
  return Step::Continue;
L_end:
  f->pc = pc;
  return Step::Continue;
#undef KQ_DISPATCH
#undef KQ_UNFUSE
#undef KQ_CHECKPOINT
#undef instrs
}

}  // namespace kqvm
