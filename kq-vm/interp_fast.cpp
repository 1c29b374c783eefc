// The burst loop: runs instructions of the top frame from the decoded form until one of them needs
// the slice's checks (frames, waits, flags), an error is raised or an outcome is returned.
//
// While it runs, the loop keeps in locals what the plain interpreter keeps in the Vm: the record to
// run (direct threading: every record holds its handler's address), the operand stack's top, the
// frame's slots and the statements left before the next every-1024th one; the work budget and the
// last statement marker run inline (with ERL's line) it keeps in fields of its own. It writes them
// back (flush) whenever anything else may look: before the general path, a call, a return, a
// statement's full work and whenever it ends.
#include "kq-vm/fast_code.h"
#include "kq-vm/interp.h"

namespace kqvm {

using Kind = Value::Kind;
using kqruntime::Reference;

namespace {

// A value's kind read anew on a rare path (its first byte, as store_scalar writes it), so that
// the common path's test compares the kind in memory instead of keeping it for the rare one.
inline Kind kind_read_again(const Value& v) {
  return static_cast<Kind>(*reinterpret_cast<const volatile unsigned char*>(&v));
}
// The same for a reference's kind: read through an address the compiler cannot see through.
inline Reference::Kind ref_kind_read_again(const Reference& r) {
  const Reference* p = &r;
  asm("" : "+r"(p));
  return p->kind();
}

// An operand of the integer instructions: Int widened, or Lng.
inline bool long_of(const Value& v, std::int32_t& out) {
  if (__builtin_expect(v.kind() == Kind::Lng, 1)) {
    out = v.as_i4();
    return true;
  }
  if (kind_read_again(v) == Kind::Int) {
    out = v.as_i2();
    return true;
  }
  return false;
}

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

// Operation kinds of the arithmetic handlers, in the order of their FastOp rows. The operations
// are inlined everywhere: with a constant kind each folds to its one case.
enum : std::uint8_t { kAdd, kSub, kMul, kMod, kDiv, kAnd, kOr, kXor };

// The I4 operation; false when the result leaves the range or divides by zero (the plain
// instruction then raises the error).
[[gnu::always_inline]] inline bool arith_i4(std::uint8_t kind, std::int32_t a, std::int32_t b, std::int32_t& out) {
  switch (kind) {
    case kAdd: return !__builtin_add_overflow(a, b, &out);
    case kSub: return !__builtin_sub_overflow(a, b, &out);
    case kMul: return !__builtin_mul_overflow(a, b, &out);
    case kMod:
      if (b == 0) return false;
      out = b == -1 ? 0 : a % b;
      return true;
    case kDiv:
      if (b == 0 || (b == -1 && a == INT32_MIN)) return false;
      out = a / b;
      return true;
    case kAnd: out = a & b; return true;
    case kOr: out = a | b; return true;
    default: out = a ^ b; return true;
  }
}

// The I2 operation on widened operands; false as for arith_i4, and when the result leaves 16 bits.
[[gnu::always_inline]] inline bool arith_i2(std::uint8_t kind, std::int32_t a, std::int32_t b, std::int16_t& out) {
  std::int32_t v;
  switch (kind) {
    case kAdd: v = a + b; break;
    case kSub: v = a - b; break;
    case kMul: v = a * b; break;
    case kMod:
      if (b == 0) return false;
      v = b == -1 ? 0 : a % b;
      break;
    case kDiv:
      if (b == 0) return false;
      v = a / b;
      break;
    case kAnd: v = a & b; break;
    case kOr: v = a | b; break;
    default: v = a ^ b; break;
  }
  if (v < -32768 || v > 32767) return false;
  out = static_cast<std::int16_t>(v);
  return true;
}

// Whether a FOR step's test sends the loop out: the mask's comparison of the counter with the
// limit. The test of a loop that counts up (Gt) takes one comparison.
inline bool step_ends(std::uint8_t mask, std::int32_t v, std::int32_t limit) {
  if (__builtin_expect(mask == compare_mask(CmpOp::Gt), 1)) return v > limit;
  return compare(mask, three_way(v, limit));
}

// Whether a FOR step's record sends the loop out with the counter's new value v: its imm holds
// the bound of one comparison, past which a loop that counts up ends and any other takes its test
// on the limit in imm's low 32 bits (as the decoder put them).
inline bool step_leaves(const FastCode* c, std::int64_t v) {
  if (__builtin_expect(v < c->imm.i, 1)) return false;
  // Read anew: the common path compares with the bound in memory.
  const std::int64_t bound = *static_cast<const volatile std::int64_t*>(&c->imm.i);
  return c->sub == compare_mask(CmpOp::Gt) ||
         step_ends(c->sub, static_cast<std::int32_t>(v), static_cast<std::int32_t>(bound));
}

// Whether a double is an infinity, on its bits (no constant to load).
inline bool is_infinite(double v) {
  std::uint64_t bits;
  __builtin_memcpy(&bits, &v, sizeof bits);
  return (bits << 1) == (std::uint64_t{0x7FF0000000000000} << 1);
}

// The R8 operation; false for a zero divisor and an infinite result.
[[gnu::always_inline]] inline bool arith_r8(std::uint8_t kind, double a, double b, double& out) {
  switch (kind) {
    case kAdd: out = add_r8(a, b); break;
    case kSub: out = a - b; break;
    case kMul: out = mul_r8(a, b); break;
    default:
      if (b == 0.0) return false;
      out = a / b;
      break;
  }
  return !__builtin_expect(is_infinite(out), 0);
}

// Truth of a value: a non-zero number (a NaN counts as non-zero); every other kind is false.
inline bool truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v.as_i2() != 0;
    case Kind::Lng: return v.as_i4() != 0;
    case Kind::Sng: return v.as_r4() != 0.0f;
    case Kind::Dbl: return v.as_r8() != 0.0;
    case Kind::Cur: return v.as_cy() != 0;
    default: return false;
  }
}

// A value moved, or a scalar copied, as its bytes into a cell that holds none; the source of a move
// is left holding nothing either (its cell must be above a stack's top).
inline void move_bytes(Value* to, const Value* from) { __builtin_memcpy(static_cast<void*>(to), from, sizeof(Value)); }
inline void copy_bytes(Value* to, const Value* from) { __builtin_memcpy(static_cast<void*>(to), from, sizeof(Value)); }
// A scalar written over a cell that holds no counted value as two 8-byte words: its kind (the rest
// of that word zero) and its payload (an integer sign-extended). A scalar is its kind byte and the
// payload's first bytes (Value's layout, checked when the burst loop first runs); the loads that
// read it back lie inside one of the two stores, so the stores forward to them at once.
inline void store_scalar(Value* d, Kind k, std::uint64_t payload) {
  const std::uint64_t word = static_cast<std::uint8_t>(k);
  __builtin_memcpy(reinterpret_cast<char*>(d), &word, 8);
  __builtin_memcpy(reinterpret_cast<char*>(d) + 8, &payload, 8);
}
inline std::uint64_t payload_of(std::int32_t v) { return static_cast<std::uint64_t>(std::int64_t{v}); }
inline std::uint64_t payload_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline std::uint64_t payload_of(float v) {
  std::uint32_t bits;
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits;
}
inline std::uint64_t payload_of(double v) {
  std::uint64_t bits;
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits;
}
static_assert(sizeof(kqruntime::ObjRef) <= 8 && sizeof(std::int64_t) == 8, "every scalar's payload in eight bytes");
// A scalar copied over a cell that holds no counted value.
inline void copy_scalar(Value* to, const Value* from) {
  std::uint64_t payload;
  __builtin_memcpy(&payload, reinterpret_cast<const char*>(from) + 8, 8);
  store_scalar(to, from->kind(), payload);
}
// A value copied into a cell that holds none: a scalar as its two words, any other by its copy.
inline void copy_into(Value* to, const Value* from) {
  if (__builtin_expect(!from->is_counted(), 1)) copy_scalar(to, from);
  else ::new (to) Value(*from);
}
// A value moved into a cell that holds none (the source left holding nothing, above a stack's
// top): a scalar as its two words, any other as its bytes.
inline void move_into(Value* to, const Value* from) {
  if (__builtin_expect(!from->is_counted(), 1)) copy_scalar(to, from);
  else move_bytes(to, from);
}

// Whether Value keeps a scalar where store_scalar puts it.
inline bool scalar_layout_holds() {
  const Value probes[] = {Value::i2(-2), Value::i4(-70000), Value::r8(-0.5)};
  for (const Value& v : probes) {
    alignas(Value) unsigned char cell[sizeof(Value)];
    std::uint64_t payload;
    __builtin_memcpy(&payload, reinterpret_cast<const char*>(&v) + 8, 8);
    store_scalar(reinterpret_cast<Value*>(cell), v.kind(), v.is(Kind::Dbl) ? payload : payload_of(v.is(Kind::Int) ? v.as_i2() : v.as_i4()));
    const Value& w = *reinterpret_cast<const Value*>(cell);
    if (w.kind() != v.kind() || (v.is(Kind::Int) && w.as_i2() != v.as_i2()) || (v.is(Kind::Lng) && w.as_i4() != v.as_i4()) ||
        (v.is(Kind::Dbl) && w.as_r8() != v.as_r8()))
      return false;
  }
  return true;
}

// A scalar result pushed into a cell above the stack's top.
inline void push_i2(Value* d, std::int16_t v) { store_scalar(d, Kind::Int, payload_of(std::int32_t{v})); }
inline void push_i4(Value* d, std::int32_t v) { store_scalar(d, Kind::Lng, payload_of(v)); }
inline void push_r8(Value* d, double v) { store_scalar(d, Kind::Dbl, payload_of(v)); }

// A scalar result over a place: written as it stands when the place holds no counted value (the
// common case, laid out to fall through), else after releasing what it holds (out of line: the
// inline test then compares the kind in memory).
[[gnu::noinline]] void put_counted(Value* d, Kind k, std::uint64_t payload) {
  d->~Value();
  store_scalar(d, k, payload);
}
inline void put_scalar(Value* d, Kind k, std::uint64_t payload) {
  if (__builtin_expect(d->is_counted(), 0)) put_counted(d, k, payload);
  else store_scalar(d, k, payload);
}
inline void put_i2(Value* d, std::int16_t v) { put_scalar(d, Kind::Int, payload_of(std::int32_t{v})); }
inline void put_i4(Value* d, std::int32_t v) { put_scalar(d, Kind::Lng, payload_of(v)); }
inline void put_r8(Value* d, double v) { put_scalar(d, Kind::Dbl, payload_of(v)); }

// Releases the values of a stack from keep up, leaving those below (inline: a return's hot path).
[[gnu::always_inline]] inline void release_slots(ValueStack& stack, Value* keep) {
  for (Value* p = stack.top(); p > keep;)
    if ((--p)->is_counted()) p->~Value();
  stack.set_top(keep);
}

// A value that holds an array or a record body: stored into a body only through the general path,
// which refuses a store that would make a body hold itself.
inline bool holds_body(const Value& v) {
  return v.is(Kind::Array) || v.is(Kind::Record) || (v.is(Kind::Ref) && !v.as_ref().is_variable());
}

// An element replaced where it or the new value is counted: the value copied first, the old one
// released after the borrow ends. Out of line, so that the inline store keeps its registers.
[[gnu::noinline]] void store_element(const kqruntime::ArrayHandle& array, Value* e, const Value& v) {
  Value value = v;
  Value old;
  {
    auto body = array.write();
    old = std::move(*e);
    *e = std::move(value);
  }
}

// The burst loop's last statement marker (Vm::burst_stmt_): the address of the marker's record
// (a StmtTriple or a marked form, as the marker writes it) while ERL's line is still to be written
// from it, else its plain Stmt record's address tagged kStmtPlain; kNoStmt when there is none.
inline constexpr std::uintptr_t kStmtPlain = 1;
inline constexpr std::uintptr_t kNoStmt = kStmtPlain;
static_assert(alignof(FastCode) > kStmtPlain, "a record's address leaves the tag bit free");
inline bool line_pending(std::uintptr_t stmt) { return (stmt & kStmtPlain) == 0; }
// The plain Stmt record: two after a marker's record.
inline const FastCode* stmt_record(std::uintptr_t stmt) {
  return line_pending(stmt) ? reinterpret_cast<const FastCode*>(stmt) + 2
                            : reinterpret_cast<const FastCode*>(stmt - kStmtPlain);
}
// ERL's line of a marker whose line is pending: in c of its record.
inline std::uint32_t pending_line(std::uintptr_t stmt) { return reinterpret_cast<const FastCode*>(stmt)->c; }

// A local slot by its byte offset from the frame's first slot.
inline Value* local_at(Value* slots, std::uintptr_t offset) {
  return reinterpret_cast<Value*>(reinterpret_cast<char*>(slots) + offset);
}

// The place a tagged operand word names (without following a Ref).
inline Value* operand_at(std::uintptr_t word, Value* slots) {
  const std::uintptr_t local_mask = std::uintptr_t{0} - (word & kOperandLocal);
  return reinterpret_cast<Value*>((word & ~kOperandFlags) + (reinterpret_cast<std::uintptr_t>(slots) & local_mask));
}

}  // namespace

// A handler g++ must not take for cold: with hundreds of labels behind every indirect jump, each
// one's estimated share is small, and the inline call's frame would no longer be inlined.
#if defined(__GNUC__) && !defined(__clang__)
#define KQ_HOT_LABEL __attribute__((hot))
#else
#define KQ_HOT_LABEL
#endif

Vm::Step Vm::run_burst(Host& host) {
  // One label per FastOp, in its order; every handler dispatches the next record itself.
#define KQ_FAST_LABEL(name) &&L_##name,
  static void* const kLabels[] = {KQ_FAST_OPS(KQ_FAST_LABEL)};
#undef KQ_FAST_LABEL
  static_assert(std::size(kLabels) == kFastOps);
  // The marked forms' labels, from the first markable form on.
#define KQ_MARKED_LABEL(name) &&P_##name,
  static void* const kMarked[] = {KQ_MARKABLE_FORMS(KQ_MARKED_LABEL)};
#undef KQ_MARKED_LABEL
  static_assert(std::size(kMarked) == static_cast<std::size_t>(FastOp::RRetFnR) - static_cast<std::size_t>(FastOp::RAddI4L) + 1);
  if (!threaded_) {
    KQ_CHECK(scalar_layout_holds(), "Skalare nicht an ihrem Platz");
    for (FastProc& p : fast_)
      for (FastCode& r : p.code)
        r.handler = r.base() != FastOp::StmtTriple || !markable(r.op) ? kLabels[static_cast<std::size_t>(r.op)]
                    : r.op == FastOp::CallArgs
                        ? &&P_CallArgs
                        : kMarked[static_cast<std::size_t>(r.op) - static_cast<std::size_t>(FastOp::RAddI4L)];
    threaded_ = true;
  }
  KQ_CHECK(globals_.data() == fast_env_.globals, "globale Variablen verschoben");

  CallFrame* f = nullptr;
  const FastCode* c = nullptr;
  Value* slots = nullptr;
  Value* sp = nullptr;
  // Statement markers that may still run inline before one needs the full work: 0 when the boundary
  // is not quiet, else those before the next every-1024th statement. burst_cd0_: its value at the
  // last flush, so that the statement counter grows by the markers run since. The work budget, the
  // stack's guard (stack_guard()) and its base stay in the Vm, to leave the registers to the above.
  std::int32_t cd = 0;  // signed: a marker's count-down is one subtraction and its sign
  // The last statement marker run inline in this frame since the last flush (see kStmtPlain):
  // the address of its record when the statement's SetErl ran with it, ERL's line (last_line_)
  // then being written lazily too, from that record (pending_line); else its plain Stmt record's,
  // tagged. Kept in the Vm: a marker only writes it, and its register goes to the countdown and
  // the slots.
  std::uintptr_t& stmt = burst_stmt_;
  stmt = kNoStmt;

  // The record at the code's end is the EndOfCode sentinel, and every program counter stays at or
  // below it: jump targets are checked by the validator, a frame's pc is only ever set from its own
  // procedure's code (RESUME checks its resume point's procedure, traps and the module handler run
  // only over a bottom frame of procedure 0, the RUN start only there), so no bound test is needed.

  // Writes the state back into the Vm and the top frame, with pc as the frame's program counter.
#define KQ_FLUSH_STACK()                          \
  do {                                            \
    statement_counter_ += burst_cd0_ - static_cast<std::uint32_t>(cd); \
    burst_cd0_ = static_cast<std::uint32_t>(cd);  \
    stack_.set_top(sp);                           \
  } while (0)
#define KQ_FLUSH(pc_index)                                                                 \
  do {                                                                                     \
    KQ_FLUSH_FRAME(pc_index);                                                              \
    KQ_FLUSH_STACK();                                                                      \
  } while (0)
#define KQ_FLUSH_FRAME(pc_index)                                                           \
  do {                                                                                     \
    if (stmt != kNoStmt) {                                                                 \
      const FastCode* const rec = stmt_record(stmt);                                       \
      if (line_pending(stmt)) last_line_ = pending_line(stmt);                             \
      __builtin_memcpy(&f->statement_index, &rec->y, 8);                                   \
      if (rec->b != 0) __builtin_memcpy(&f->source_file, &rec->z, 8);                      \
      f->marks &= static_cast<std::uint8_t>(~(FrameMark::SkipPump | FrameMark::PositionAtCall)); \
      stmt = kNoStmt;                                                                      \
    } else if (__builtin_expect((f->marks & FrameMark::PositionAtCall) != 0, 0)) {         \
      settle_position(*f);                                                                 \
    }                                                                                      \
    f->pc = (pc_index);                                                                    \
  } while (0)
  // The caller's side of an inline call, with back its return index: a call that always follows
  // its statement's marker leaves the position to be read from back (FrameMark::PositionAtCall),
  // any other writes it. The marker run inline is this statement's, so the frame's next statement
  // is past it (SkipPump is clear).
#define KQ_CALLER_LEAVES(back)                                                             \
  do {                                                                                     \
    if (__builtin_expect((c->sub & kCallAfterMarker) != 0, 1)) {                           \
      KQ_DROP_STMT();                                                                      \
      f->marks = static_cast<std::uint8_t>((f->marks & ~FrameMark::SkipPump) | FrameMark::PositionAtCall); \
      f->pc = (back);                                                                      \
    } else {                                                                               \
      KQ_FLUSH_FRAME(back);                                                                \
    }                                                                                      \
  } while (0)
  // When the frame goes: only ERL's line stays.
#define KQ_DROP_STMT()                                                                     \
  do {                                                                                     \
    if (line_pending(stmt)) last_line_ = pending_line(stmt);                               \
    stmt = kNoStmt;                                                                        \
  } while (0)
  // Takes the state up again after anything out of line: the top frame, the stacks (which may have
  // moved), the budget and the boundary's quiet test.
#define KQ_RELOAD_FRAME()                                                                     \
  do {                                                                                        \
    f = &frames_.back();                                                                      \
    inline_call_limit_ = frames_.data() + std::min(kMaxCallDepth, frames_.capacity()) - 1;    \
    slots = slots_.data() + f->slot_base;                                                     \
    sp = stack_.top();                                                                        \
    burst_guard_ = stack_guard();                                                             \
  } while (0)
#define KQ_RELOAD()                                                                           \
  do {                                                                                        \
    KQ_RELOAD_FRAME();                                                                        \
    burst_cd0_ = boundary_is_quiet() ? 1023u - (statement_counter_ & 1023u) : 0u;                   \
    cd = static_cast<std::int32_t>(burst_cd0_);                                                   \
  } while (0)
  // A return from a frame that is no trap handler or event procedure, has not waited and has a
  // caller, while no FIELD binding may name a local (CallFrame::needs_pop): its slots, operands and
  // GOSUB entries are released here (else pop_frame does it). The result, if any, is already in
  // the cell at the frame's operand base: KQ_POP_PLAIN_SLOTS leaves the operands alone.
  const auto plain_return = [&] { return !f->needs_pop; };
#define KQ_POP_PLAIN_SLOTS()                                      \
  do {                                                            \
    KQ_DROP_STMT();                                               \
    KQ_POP_DROPPED_SLOTS();                                       \
  } while (0)
  // The same once the statement is dropped.
#define KQ_POP_DROPPED_SLOTS()                                    \
  do {                                                            \
    release_slots(slots_, slots);                                 \
    if (__builtin_expect((f->marks & FrameMark::Gosub) != 0, 0)) undo_frame_marks(*f); \
    frames_cost_ -= f->cost;                                      \
    frames_.pop_back();                                           \
  } while (0)
#define KQ_POP_PLAIN_FRAME()                                      \
  do {                                                            \
    for (Value* keep = sbase + f->stack_base; sp > keep;) (--sp)->~Value(); \
    KQ_POP_PLAIN_SLOTS();                                         \
  } while (0)
#define KQ_DISPATCH() goto* c->handler
  // A statement marker's count: true (cd at -1, to be set back to 0) when none was left, the
  // boundary then needing the marker's full work.
#define KQ_COUNT_DOWN() (--cd < 0)
#define KQ_STEP(n)  \
  do {              \
    c += (n);       \
    KQ_DISPATCH();  \
  } while (0)
  // A register form's successor: the record right after it when its flag says so (the branch on the
  // flag is predicted, so the next record's place does not wait for a load), else its next. Most
  // chains have one or two records, whose successors are not adjacent: that way falls through.
  // The flag is 0 or 1: its low byte is tested alone (one compare with memory).
#define KQ_NEXT()                                                    \
  do {                                                               \
    if (__builtin_expect(static_cast<std::uint8_t>(c->b) == 0, 1)) { \
      c = c->next;                                                   \
      KQ_DISPATCH();                                                 \
    }                                                                \
    ++c;                                                             \
    KQ_DISPATCH();                                                   \
  } while (0)
  // A stack form whose operands are not the expected ones runs as its first instruction.
#define KQ_UNFUSE() goto* kLabels[c->own]
  // A register form whose operands are not the expected ones: the chain's first instruction runs
  // through the general path, and the records after it as decoded.
#define KQ_FALLBACK()   \
  do {                  \
    c = f->code + c->a; \
    goto L_call;        \
  } while (0)
  // At every jump, call, return and general instruction: the slice's work budget and the operand
  // stack's bound and room. A loop cannot pass one of these points less than once per round.
#define KQ_CHECK_POINT()                                                  \
  do {                                                                    \
    if (__builtin_expect(--work_left_ == 0 || sp > burst_guard_, 0)) goto L_checkpoint; \
  } while (0)
#define instrs (program_.procedures[f->procedure].code)
#define sbase (stack_.data())

  // A by-reference parameter's place: the variable a Ref names (locals and globals), the slot itself
  // without a Ref, none for an element or a field (the general path takes those).
  const auto through = [this](Value* p) -> Value* {
    if (p->kind() != Kind::Ref) return p;
    const Reference& r = p->as_ref();
    if (r.kind() == Reference::Kind::Local) return r.local_slot() < slots_.size() ? slots_.data() + r.local_slot() : nullptr;
    if (r.kind() == Reference::Kind::Global) return globals_.data() + r.global_index();
    return nullptr;
  };

  stack_.reserve_room(kStackRoom);
  KQ_RELOAD();
  c = f->code + f->pc;
  KQ_DISPATCH();

  // ---- statement markers ----
L_StmtTriple:
  if (__builtin_expect(KQ_COUNT_DOWN(), 0)) {
    const std::uint64_t at = static_cast<std::uint64_t>(c - f->code) + 2;
    cd = 0;
    KQ_FLUSH(at + 1);
    last_line_ = c->c;
    return statement(instrs[at], at, host);
  }
  stmt = reinterpret_cast<std::uintptr_t>(c);
  KQ_STEP(3);
L_Stmt:
  if (__builtin_expect(KQ_COUNT_DOWN(), 0)) {
    const std::uint64_t at = static_cast<std::uint64_t>(c - f->code);
    cd = 0;
    KQ_FLUSH(at + 1);
    return statement(instrs[at], at, host);
  }
  // A later statement of the line: the line a marker before it left pending is ERL's now.
  if (line_pending(stmt)) last_line_ = pending_line(stmt);
  stmt = reinterpret_cast<std::uintptr_t>(c) + kStmtPlain;
  KQ_STEP(1);
L_SetErl:
  last_line_ = c->a;
  // The line is this one.
  if (line_pending(stmt)) stmt = reinterpret_cast<std::uintptr_t>(stmt_record(stmt)) + kStmtPlain;
  KQ_STEP(1);
L_Nop:
  KQ_STEP(1);

  // ---- pushes and the stack ----
L_PushInt:
  store_scalar(sp++, Kind::Int, payload_of(static_cast<std::int32_t>(static_cast<std::int16_t>(c->imm.i))));
  KQ_STEP(1);
L_PushLng:
  store_scalar(sp++, Kind::Lng, payload_of(static_cast<std::int32_t>(c->imm.i)));
  KQ_STEP(1);
L_PushSng:
  store_scalar(sp++, Kind::Sng, payload_of(c->imm.f));
  KQ_STEP(1);
L_PushDbl:
  store_scalar(sp++, Kind::Dbl, payload_of(c->imm.d));
  KQ_STEP(1);
L_PushCur:
  store_scalar(sp++, Kind::Cur, payload_of(c->imm.i));
  KQ_STEP(1);
L_PushStr:
  ::new (sp++) Value(Value::str(*c->imm.text));
  KQ_STEP(1);
L_Dup:
  if (sp == sbase) goto L_call;
  copy_into(sp, sp - 1);
  ++sp;
  KQ_STEP(1);
L_Pop:
  if (sp == sbase) goto L_call;
  (--sp)->~Value();
  KQ_STEP(1);
L_LoadLocal:
  copy_into(sp++, local_at(slots, c->x));
  KQ_STEP(1);
L_LoadGlobal:
  copy_into(sp++, reinterpret_cast<const Value*>(c->x));
  KQ_STEP(1);
L_Load2:
  copy_into(sp++, operand_at(c->x, slots));
  copy_into(sp++, operand_at(c->y, slots));
  KQ_STEP(2);
  // A store releases the old value and moves the new one in as its bytes: the cell it leaves is
  // above the top and holds nothing.
L_StoreLocal: {
  if (sp == sbase) goto L_call;
  --sp;
  Value* const d = local_at(slots, c->x);
  if (__builtin_expect(d->is_counted(), 0)) d->~Value();
  move_into(d, sp);
  KQ_STEP(1);
}
L_StoreGlobal: {
  if (sp == sbase) goto L_call;
  --sp;
  Value* const d = reinterpret_cast<Value*>(c->x);
  if (__builtin_expect(d->is_counted(), 0)) d->~Value();
  move_into(d, sp);
  KQ_STEP(1);
}

  // ---- jumps ----
L_Jump:
  c = c->next;
  KQ_CHECK_POINT();
  KQ_DISPATCH();
L_JumpIfFalse:
L_JumpIfTrue: {
  if (sp == sbase) goto L_call;
  const Value& v = sp[-1];
  bool t;
  switch (v.kind()) {
    case Kind::Int: t = v.as_i2() != 0; break;
    case Kind::Lng: t = v.as_i4() != 0; break;
    case Kind::Dbl: t = v.as_r8() != 0.0; break;
    default: goto L_call;  // the other kinds through the general path
  }
  --sp;
  c = t == (c->base() == FastOp::JumpIfTrue) ? c->next : c + 1;
  KQ_CHECK_POINT();
  KQ_DISPATCH();
}
L_Gosub:
  if (gosub_.size() >= kMaxGosubDepth) goto L_call;  // error 7 from the general path
  if ((f->marks & FrameMark::Gosub) == 0) {
    f->gosub_base = static_cast<std::uint32_t>(gosub_.size());
    f->marks |= FrameMark::Gosub;
  }
  gosub_.push_back(static_cast<std::uint64_t>(c - f->code) + 1);
  c = c->next;
  KQ_CHECK_POINT();
  KQ_DISPATCH();
L_RetGosub:
  // An empty list ends a trap handler or is error 3: the general path, and the slice's checks.
  if ((f->marks & FrameMark::Gosub) == 0 || gosub_.size() <= f->gosub_base) goto L_call_leave;
  c = f->code + gosub_.back();
  gosub_.pop_back();
  KQ_CHECK_POINT();
  KQ_DISPATCH();

  // ---- arithmetic on the stack: the right operand on top; results replace scalars in place ----
L_AddI4:
L_SubI4:
L_MulI4:
L_ModI4: {
  std::int32_t l, r, v;
  if (sp - sbase < 2 || !long_of(sp[-1], r) || !long_of(sp[-2], l)) goto L_call;
  if (!arith_i4(static_cast<std::uint8_t>(static_cast<int>(c->base()) - static_cast<int>(FastOp::AddI4)), l, r, v))
    goto L_call;
  --sp;
  store_scalar(sp - 1, Kind::Lng, payload_of(v));
  KQ_STEP(1);
}
L_CmpI4: {
  std::int32_t l, r;
  if (sp - sbase < 2 || !long_of(sp[-1], r) || !long_of(sp[-2], l)) goto L_call;
  --sp;
  store_scalar(sp - 1, Kind::Int, payload_of(compare(c->sub, three_way(l, r)) ? -1 : 0));
  KQ_STEP(1);
}
L_AddI2:
L_SubI2: {
  std::int16_t v;
  if (sp - sbase < 2 || !sp[-1].is(Kind::Int) || !sp[-2].is(Kind::Int) ||
      !arith_i2(c->base() == FastOp::AddI2 ? kAdd : kSub, sp[-2].as_i2(), sp[-1].as_i2(), v))
    goto L_call;
  --sp;
  store_scalar(sp - 1, Kind::Int, payload_of(std::int32_t{v}));
  KQ_STEP(1);
}
L_CmpI2: {
  if (sp - sbase < 2 || !sp[-1].is(Kind::Int) || !sp[-2].is(Kind::Int)) goto L_call;
  const bool t = compare(c->sub, three_way(sp[-2].as_i2(), sp[-1].as_i2()));
  --sp;
  store_scalar(sp - 1, Kind::Int, payload_of(t ? -1 : 0));
  KQ_STEP(1);
}
L_AddR8:
L_SubR8:
L_MulR8: {
  double v;
  if (sp - sbase < 2 || !sp[-1].is(Kind::Dbl) || !sp[-2].is(Kind::Dbl) ||
      !arith_r8(static_cast<std::uint8_t>(static_cast<int>(c->base()) - static_cast<int>(FastOp::AddR8)),
                sp[-2].as_r8(), sp[-1].as_r8(), v))
    goto L_call;
  --sp;
  store_scalar(sp - 1, Kind::Dbl, payload_of(v));
  KQ_STEP(1);
}
L_CmpR8: {
  if (sp - sbase < 2 || !sp[-1].is(Kind::Dbl) || !sp[-2].is(Kind::Dbl)) goto L_call;
  const bool t = compare_dbl(c->sub, sp[-2].as_r8(), sp[-1].as_r8());
  --sp;
  store_scalar(sp - 1, Kind::Int, payload_of(t ? -1 : 0));
  KQ_STEP(1);
}
L_ConvI4R8: {
  std::int32_t v;
  if (sp == sbase || !long_of(sp[-1], v)) goto L_call;
  store_scalar(sp - 1, Kind::Dbl, payload_of(static_cast<double>(v)));
  KQ_STEP(1);
}

  // ---- arrays and references ----
L_LoadElem1: {
  // No object with a destructor may be alive at the dispatch, so the element lives in a block.
  bool ok = false;
  {
    std::int32_t s;
    if (sp - sbase >= 2 && long_of(sp[-1], s) && sp[-2].is(Kind::Array)) {
      Value element;
      {
        auto body = sp[-2].as_array().read();
        if (const Value* e = body->element1(s)) {
          element = *e;
          ok = true;
        }
      }
      if (ok) {
        --sp;  // the subscript, a scalar
        sp[-1] = std::move(element);
      }
    }
  }
  if (!ok) goto L_call;
  KQ_STEP(1);
}
L_StoreElem1: {
  bool ok = false;
  {
    std::int32_t s;
    if (sp - sbase >= 3 && long_of(sp[-2], s) && sp[-3].is(Kind::Array) && !holds_body(sp[-1])) {
      auto body = sp[-3].as_array().write();
      if (Value* e = body->element1(s)) {
        *e = std::move(sp[-1]);
        ok = true;
      }
    }
  }
  if (!ok) goto L_call;
  sp -= 2;  // the moved-from value and the subscript
  (--sp)->~Value();
  KQ_STEP(1);
}
L_LoadArr: {
  const Value& place = *operand_at(c->x, slots);
  if (!place.is(Kind::Array)) goto L_call;  // dimensioning and errors through the general path
  ::new (sp++) Value(place);
  KQ_STEP(1);
}
L_MakeRefLocal:
  ::new (sp++) Value(Value::ref(Reference::local(static_cast<std::uint32_t>(f->slot_base + c->a))));
  KQ_STEP(1);
L_MakeRefGlobal:
  ::new (sp++) Value(Value::ref(Reference::global(static_cast<std::uint16_t>(c->a))));
  KQ_STEP(1);
L_LoadRef: {
  Value* place = through(slots + c->a);
  if (!place) goto L_call;  // elements and fields through the general path
  ::new (sp++) Value(*place);
  KQ_STEP(1);
}
L_StoreRef: {
  if (sp == sbase) goto L_call;
  Value* place = through(slots + c->a);
  if (!place) goto L_call;
  --sp;
  *place = std::move(*sp);
  KQ_STEP(1);
}

  // ---- calls and returns ----
  // The callee's frame over its slots from first, whose first argc hold the arguments: the other
  // slots get their defaults, the frame goes on top, and its code runs after the check point with
  // the frame's work charged (charge_work, then one unit: FrameTemplate::inline_work).
#define KQ_ENTER_FRAME(t, first, argc, n)                                                  \
  do {                                                                                     \
    if ((t).scalar) {                                                                      \
      /* The first default on its own: most frames have one slot past their arguments. */ \
      if ((argc) < (n)) {                                                                  \
        const Value* const defaults = (t).defaults.data();                                 \
        copy_bytes((first) + (argc), defaults + (argc));                                   \
        for (std::size_t i = (argc) + 1; i < (n); ++i) copy_bytes((first) + i, defaults + i); \
      }                                                                                    \
    } else {                                                                               \
      for (std::size_t i = (argc); i < (n); ++i) ::new ((first) + i) Value((t).defaults[i]); \
    }                                                                                      \
    slots_.set_top((first) + (n));                                                         \
    f = &emplace_frame_inline((t), static_cast<std::uint64_t>((first) - slots_.data()),   \
                              static_cast<std::uint64_t>(sp - sbase), local_field_bindings_); \
    frames_cost_ += (t).cost;                                                              \
    slots = (first);                                                                       \
    c = (t).code;                                                                          \
    if (__builtin_expect((t).inline_work < work_left_, 1)) {                               \
      work_left_ -= (t).inline_work;                                                       \
    } else {                                                                               \
      work_overdraft_ += (t).inline_work - work_left_;                                     \
      work_left_ = 0;                                                                      \
      goto L_checkpoint;                                                                   \
    }                                                                                      \
    if (__builtin_expect(sp > burst_guard_, 0)) goto L_checkpoint;                         \
    KQ_DISPATCH();                                                                         \
  } while (0)
L_Call:
  KQ_HOT_LABEL;
  {
  // A frame without record slots, its arguments on the stack above the caller's base and room for
  // it and its slots: pushed here; any other through push_frame.
  const FrameTemplate& t = *static_cast<const FrameTemplate*>(c->imm.frame);
  const std::size_t argc = c->b;
  const std::size_t n = t.slot_count;
  if (f >= inline_call_limit_ || t.inline_cost > kqruntime::kMemoryBound - frames_cost_ ||
      static_cast<std::size_t>(reinterpret_cast<char*>(sp) - reinterpret_cast<char*>(sbase)) <
          (f->stack_base + argc) * sizeof(Value) ||
      slots_.room_bytes() < t.slot_bytes) {
    KQ_FLUSH(static_cast<std::uint64_t>(c - f->code) + 1);
    if (const std::uint16_t e = push_frame(c->a, c->b); e != 0) return raise(e);
    goto L_frame_changed;
  }
  KQ_CALLER_LEAVES(c->x);
  Value* const first = slots_.top();
  // The arguments are moved, a scalar as the two words it was pushed as (one wider load over both
  // would wait for the stores), any other as its bytes: the cells they leave are above the new top
  // and hold nothing.
  Value* from = sp - argc;
  if (__builtin_expect(argc == 1, 1)) move_into(first, from);
  else
    for (std::size_t i = 0; i < argc; ++i) move_into(first + i, from + i);
  sp = from;
  KQ_ENTER_FRAME(t, first, argc, n);
}
L_call_placed:
  KQ_HOT_LABEL;
  {
  // The Call record c of one argument, which the chain's last record has written into the first
  // cell above the slots' top: the inline call as above, without the move; where that does not
  // run, the argument is pushed and the Call runs as it stands.
  const FrameTemplate& t = *static_cast<const FrameTemplate*>(c->imm.frame);
  const std::size_t n = t.slot_count;
  if (f >= inline_call_limit_ || t.inline_cost > kqruntime::kMemoryBound - frames_cost_ ||
      static_cast<std::size_t>(reinterpret_cast<char*>(sp) - reinterpret_cast<char*>(sbase)) <
          f->stack_base * sizeof(Value) ||
      slots_.room_bytes() < t.slot_bytes) {
    copy_bytes(sp++, slots_.top());
    goto L_Call;
  }
  KQ_CALLER_LEAVES(c->x);
  Value* const first = slots_.top();
  KQ_ENTER_FRAME(t, first, 1, n);
}
  // Its arguments made straight in the callee's slots; without the room for the frame the
  // instructions run one by one from the call's own record (the Call then pushes through
  // push_frame or fails there). back: the return index; to_own: the step to the own record.
#define KQ_ARGUMENT(to, word)                                                                        \
  do {                                                                                               \
    const std::uintptr_t w = (word);                                                                 \
    if ((w & kArgumentRef) != 0) {                                                                   \
      const std::uint32_t index = static_cast<std::uint32_t>(w >> 3);                                \
      ::new (to) Value(Value::ref((w & kOperandLocal) != 0                                           \
                                      ? Reference::local(static_cast<std::uint32_t>(f->slot_base + index)) \
                                      : Reference::global(static_cast<std::uint16_t>(index))));      \
    } else {                                                                                         \
      copy_into(to, operand_at(w, slots));                                                           \
    }                                                                                                \
  } while (0)
#define KQ_CALL_ARGS(back, to_own, leaves)                                                  \
  do {                                                                                      \
    const FrameTemplate& t = *static_cast<const FrameTemplate*>(c->imm.frame);              \
    const std::size_t argc = c->b;                                                          \
    const std::size_t n = t.slot_count;                                                     \
    if (f >= inline_call_limit_ || t.inline_cost > kqruntime::kMemoryBound - frames_cost_ || \
        slots_.room_bytes() < t.slot_bytes) {                                               \
      to_own;                                                                               \
      KQ_UNFUSE();                                                                          \
    }                                                                                       \
    leaves(back);                                                                           \
    Value* const first = slots_.top();                                                      \
    KQ_ARGUMENT(first, c->y);                                                               \
    if (argc > 1) KQ_ARGUMENT(first + 1, c->z);                                             \
    KQ_ENTER_FRAME(t, first, argc, n);                                                      \
  } while (0)
  // The marked call's marker: its statement is the one the call leaves, so a call that always
  // follows it only writes ERL's line; any other call and the plain instructions take it as set.
#define KQ_MARKED_CALLER_LEAVES(back)                                                      \
  do {                                                                                     \
    if (__builtin_expect((c->sub & kCallAfterMarker) != 0, 1)) {                           \
      last_line_ = c->c;                                                                   \
      stmt = kNoStmt;                                                                      \
      f->marks = static_cast<std::uint8_t>((f->marks & ~FrameMark::SkipPump) | FrameMark::PositionAtCall); \
      f->pc = (back);                                                                      \
    } else {                                                                               \
      stmt = reinterpret_cast<std::uintptr_t>(c);                                          \
      KQ_FLUSH_FRAME(back);                                                                \
    }                                                                                      \
  } while (0)
P_CallArgs:
  KQ_HOT_LABEL;
  if (__builtin_expect(cd == 0, 0)) goto L_marked_full;
  --cd;
  KQ_CALL_ARGS(c->x, (stmt = reinterpret_cast<std::uintptr_t>(c), c += 3), KQ_MARKED_CALLER_LEAVES);
L_CallArgs:
  KQ_HOT_LABEL;
  KQ_CALL_ARGS(c->c, (void)0, KQ_CALLER_LEAVES);
#undef KQ_MARKED_CALLER_LEAVES
#undef KQ_CALL_ARGS
#undef KQ_ARGUMENT
L_RetFn:
  // The result is moved to the frame's operand base, the operands below it released; a result
  // below the base (nothing of the function's own on the stack) is popped as the plain form does.
  if (sp == sbase) goto L_call;  // error 51
  if (!plain_return() || sp <= sbase + f->stack_base) {
    KQ_DROP_STMT();  // the frame goes
    {
      Value result = std::move(*--sp);
      sp->~Value();
      KQ_FLUSH_STACK();
      pop_frame();
      stack_.push_back(std::move(result));
    }
    goto L_frame_changed;
  }
  {
    Value* const keep = sbase + f->stack_base;
    Value* const result = sp - 1;
    if (result != keep) {
      for (Value* q = result; q > keep;)
        if ((--q)->is_counted()) q->~Value();
      move_into(keep, result);
    }
    sp = keep + 1;
  }
  KQ_POP_PLAIN_SLOTS();
  goto L_returned;
L_RetProc:
  // The end of an event procedure dispatches events; the end of the main code writes the files out.
  // Both frames need pop_frame (an event mark sets it, and the bottom frame has it from its push).
  if (!plain_return()) {
    if (frames_.cold(*f).event_kind != EventMark::None || frames_.size() == 1) goto L_call_leave;
    KQ_DROP_STMT();
    KQ_FLUSH_STACK();
    pop_frame();
    goto L_frame_changed;
  }
  KQ_POP_PLAIN_FRAME();
  goto L_returned;
L_returned:
  // Back in the caller (the frame below the one that returned) after a return made here.
  --f;
L_returned_to_caller:
  if (f->modal_wait) {
    settle_position(*f);
    KQ_FLUSH_STACK();
    return Step::Continue;
  }
  slots = slots_.data() + f->slot_base;
  c = f->code + f->pc;
  KQ_CHECK_POINT();
  KQ_DISPATCH();
L_frame_changed:
  // A call or a return: go on in the new top frame unless the slice has something to check there.
  // Frames hold nothing the boundary test reads, so the count of inline statements goes on.
  if (frames_.empty() || frames_.back().modal_wait) return Step::Continue;
  KQ_RELOAD_FRAME();
  c = f->code + f->pc;
  KQ_CHECK_POINT();
  KQ_DISPATCH();

  // ---- stack forms ----
L_OpConstR8: {
  double v;
  if (sp == sbase || !sp[-1].is(Kind::Dbl) || !arith_r8(c->sub, sp[-1].as_r8(), c->imm.d, v)) KQ_UNFUSE();
  store_scalar(sp - 1, Kind::Dbl, payload_of(v));
  KQ_STEP(2);
}
L_OpStoreR8: {
  double v;
  if (sp - sbase < 2 || !sp[-1].is(Kind::Dbl) || !sp[-2].is(Kind::Dbl) ||
      !arith_r8(c->sub, sp[-2].as_r8(), sp[-1].as_r8(), v))
    KQ_UNFUSE();
  sp -= 2;
  put_r8(operand_at(c->z, slots), v);
  KQ_STEP(2);
}
#define KQ_OP_CONST_I4(label, kind)                                                                    \
  label : {                                                                                           \
    std::int32_t l, v;                                                                                \
    if (sp == sbase || !long_of(sp[-1], l) || !arith_i4(kind, l, static_cast<std::int32_t>(c->imm.i), v)) \
      KQ_UNFUSE();                                                                                    \
    store_scalar(sp - 1, Kind::Lng, payload_of(v));                                                   \
    KQ_STEP(2);                                                                                       \
  }
  KQ_OP_CONST_I4(L_OpConstAddI4, kAdd)
  KQ_OP_CONST_I4(L_OpConstSubI4, kSub)
  KQ_OP_CONST_I4(L_OpConstMulI4, kMul)
  KQ_OP_CONST_I4(L_OpConstModI4, kMod)
  KQ_OP_CONST_I4(L_OpConstDivI4, kDiv)
#undef KQ_OP_CONST_I4
#define KQ_OP_STORE_I4(label, kind)                                                                    \
  label : {                                                                                           \
    std::int32_t l, r, v;                                                                             \
    if (sp - sbase < 2 || !long_of(sp[-1], r) || !long_of(sp[-2], l) || !arith_i4(kind, l, r, v))     \
      KQ_UNFUSE();                                                                                    \
    sp -= 2;                                                                                          \
    put_i4(operand_at(c->z, slots), v);                                                               \
    KQ_STEP(2);                                                                                       \
  }
  KQ_OP_STORE_I4(L_OpStoreAddI4, kAdd)
  KQ_OP_STORE_I4(L_OpStoreSubI4, kSub)
  KQ_OP_STORE_I4(L_OpStoreMulI4, kMul)
#undef KQ_OP_STORE_I4

  // ---- register forms ----
  // A marked form (markable): the statement marker's work, then the form's, on the same record.
#define KQ_MARKED(label)                                                 \
  P_##label : if (__builtin_expect(KQ_COUNT_DOWN(), 0)) goto L_marked_full; \
  stmt = reinterpret_cast<std::uintptr_t>(c);
  // Each handler comes in the three modes; KQ_AT_<mode> finds an operand's place, KQ_PUT_<mode>
  // stores a scalar result in the destination.
#define KQ_AT_L(name, word) Value* name = local_at(slots, (word))
#define KQ_AT_A(name, word) Value* name = reinterpret_cast<Value*>(word)
#define KQ_AT_M(name, word)                          \
  Value* name = operand_at((word), slots);           \
  if (((word) & kOperandRef) != 0 && !(name = through(name))) KQ_FALLBACK()
// Mode R: a local slot, followed through the Ref it holds when its word is tagged and it holds one
// (through, with a Ref to a local laid out as the common case). Every word of the mode is a local
// slot's, so its tags are known where they are tested and come off in the address's own add.
#define KQ_AT_R(name, word)                                                                       \
  Value* name;                                                                                    \
  if (((word) & kOperandRef) == 0) {                                                              \
    name = local_at(slots, (word) - kOperandLocal);                                               \
  } else if ((name = local_at(slots, (word) - (kOperandLocal | kOperandRef)))->kind() == Kind::Ref) { \
    const Reference& ref = name->as_ref();                                                        \
    /* The slot's address, checked against the top (not the count: one shift less). */         \
    const std::uintptr_t at_##name =                                                              \
        reinterpret_cast<std::uintptr_t>(slots_.data()) + std::uintptr_t{ref.local_slot()} * sizeof(Value); \
    if (__builtin_expect(ref.kind() == Reference::Kind::Local && at_##name < reinterpret_cast<std::uintptr_t>(slots_.top()), 1)) \
      name = reinterpret_cast<Value*>(at_##name);                                                 \
    else if (ref_kind_read_again(ref) == Reference::Kind::Global)                                 \
      name = globals_.data() + ref.global_index();                                                \
    else                                                                                          \
      KQ_FALLBACK();                                                                              \
  }
#define KQ_PUT_L(kind, v) put_##kind(local_at(slots, c->z), v)
#define KQ_PUT_A(kind, v) put_##kind(reinterpret_cast<Value*>(c->z), v)
#define KQ_PUT_M(kind, v)                                                         \
  do {                                                                            \
    const std::uintptr_t w = c->z;                                                \
    if ((w & kOperandPush) != 0) {                                                \
      if ((w & kOperandArgument) != 0 && slots_.room_bytes() >= sizeof(Value)) {  \
        push_##kind(slots_.top(), v);                                             \
        c = c->next;                                                              \
        goto L_call_placed;                                                       \
      }                                                                           \
      push_##kind(sp++, v);                                                       \
    } else {                                                                      \
      Value* d = operand_at(w, slots);                                            \
      if ((w & kOperandRef) != 0 && !(d = through(d))) KQ_FALLBACK();             \
      put_##kind(d, v);                                                           \
    }                                                                             \
  } while (0)
#define KQ_PUT_R(kind, v)                \
  do {                                   \
    KQ_AT_R(d, c->z);                    \
    put_##kind(d, v);                    \
  } while (0)
// Mode R has a handler of its own where a parameter is a common operand; the other forms run
// their M handler for it.
#define KQ_MODES(form, ...) form(L, __VA_ARGS__) form(A, __VA_ARGS__) form(M, __VA_ARGS__) KQ_R_AS_M(__VA_ARGS__)
#define KQ_MODES_R(form, ...) form(L, __VA_ARGS__) form(A, __VA_ARGS__) form(M, __VA_ARGS__) form(R, __VA_ARGS__)
#define KQ_R_AS_M(name, ...) \
  P_##name##R : goto P_##name##M; \
  L_##name##R : goto L_##name##M;
#define KQ_MIXED_L false
#define KQ_MIXED_A false
#define KQ_MIXED_M true
#define KQ_MIXED_R false

#define KQ_R_I4(mode, name, kind, with_constant)                      \
  KQ_MARKED(name##mode)                                               \
  L_##name##mode : {                                                  \
    std::int32_t l, r, v;                                             \
    KQ_AT_##mode(pa, c->x);                                           \
    if (__builtin_expect(!long_of(*pa, l), 0)) KQ_FALLBACK();         \
    if (with_constant) {                                              \
      r = static_cast<std::int32_t>(c->imm.i);                        \
    } else {                                                          \
      KQ_AT_##mode(pb, c->y);                                         \
      if (__builtin_expect(!long_of(*pb, r), 0)) KQ_FALLBACK();       \
    }                                                                 \
    if (__builtin_expect(!arith_i4(kind, l, r, v), 0)) KQ_FALLBACK(); \
    KQ_PUT_##mode(i4, v);                                             \
    KQ_NEXT();                                                        \
  }
  KQ_MODES_R(KQ_R_I4, RAddI4, kAdd, false)
  KQ_MODES_R(KQ_R_I4, RSubI4, kSub, false)
  KQ_MODES_R(KQ_R_I4, RMulI4, kMul, false)
  KQ_MODES_R(KQ_R_I4, RModI4, kMod, false)
  KQ_MODES_R(KQ_R_I4, RDivI4, kDiv, false)
  KQ_MODES_R(KQ_R_I4, RAndI4, kAnd, false)
  KQ_MODES_R(KQ_R_I4, ROrI4, kOr, false)
  KQ_MODES_R(KQ_R_I4, RXorI4, kXor, false)
  KQ_MODES_R(KQ_R_I4, RAddI4K, kAdd, true)
  KQ_MODES_R(KQ_R_I4, RSubI4K, kSub, true)
  KQ_MODES_R(KQ_R_I4, RMulI4K, kMul, true)
  KQ_MODES_R(KQ_R_I4, RModI4K, kMod, true)
  KQ_MODES_R(KQ_R_I4, RDivI4K, kDiv, true)
  KQ_MODES_R(KQ_R_I4, RAndI4K, kAnd, true)
  KQ_MODES_R(KQ_R_I4, ROrI4K, kOr, true)
  KQ_MODES_R(KQ_R_I4, RXorI4K, kXor, true)
#undef KQ_R_I4
#define KQ_R_I2(mode, name, kind, with_constant)                      \
  KQ_MARKED(name##mode)                                               \
  L_##name##mode : {                                                  \
    std::int16_t r, v;                                                \
    KQ_AT_##mode(pa, c->x);                                           \
    if (__builtin_expect(!pa->is(Kind::Int), 0)) KQ_FALLBACK();       \
    if (with_constant) {                                              \
      r = static_cast<std::int16_t>(c->imm.i);                        \
    } else {                                                          \
      KQ_AT_##mode(pb, c->y);                                         \
      if (__builtin_expect(!pb->is(Kind::Int), 0)) KQ_FALLBACK();     \
      r = pb->as_i2();                                                \
    }                                                                 \
    if (__builtin_expect(!arith_i2(kind, pa->as_i2(), r, v), 0)) KQ_FALLBACK(); \
    KQ_PUT_##mode(i2, v);                                             \
    KQ_NEXT();                                                        \
  }
  KQ_MODES(KQ_R_I2, RAddI2, kAdd, false)
  KQ_MODES(KQ_R_I2, RSubI2, kSub, false)
  KQ_MODES(KQ_R_I2, RMulI2, kMul, false)
  KQ_MODES(KQ_R_I2, RModI2, kMod, false)
  KQ_MODES(KQ_R_I2, RDivI2, kDiv, false)
  KQ_MODES(KQ_R_I2, RAndI2, kAnd, false)
  KQ_MODES(KQ_R_I2, ROrI2, kOr, false)
  KQ_MODES(KQ_R_I2, RXorI2, kXor, false)
  KQ_MODES(KQ_R_I2, RAddI2K, kAdd, true)
  KQ_MODES(KQ_R_I2, RSubI2K, kSub, true)
  KQ_MODES(KQ_R_I2, RMulI2K, kMul, true)
  KQ_MODES(KQ_R_I2, RModI2K, kMod, true)
  KQ_MODES(KQ_R_I2, RDivI2K, kDiv, true)
  KQ_MODES(KQ_R_I2, RAndI2K, kAnd, true)
  KQ_MODES(KQ_R_I2, ROrI2K, kOr, true)
  KQ_MODES(KQ_R_I2, RXorI2K, kXor, true)
#undef KQ_R_I2
#define KQ_R_R8(mode, name, kind, with_constant)                      \
  KQ_MARKED(name##mode)                                               \
  L_##name##mode : {                                                  \
    double r, v;                                                      \
    KQ_AT_##mode(pa, c->x);                                           \
    if (__builtin_expect(!pa->is(Kind::Dbl), 0)) KQ_FALLBACK();       \
    if (with_constant) {                                              \
      r = c->imm.d;                                                   \
    } else {                                                          \
      KQ_AT_##mode(pb, c->y);                                         \
      if (__builtin_expect(!pb->is(Kind::Dbl), 0)) KQ_FALLBACK();     \
      r = pb->as_r8();                                                \
    }                                                                 \
    if (__builtin_expect(!arith_r8(kind, pa->as_r8(), r, v), 0)) KQ_FALLBACK(); \
    KQ_PUT_##mode(r8, v);                                             \
    KQ_NEXT();                                                        \
  }
  KQ_MODES_R(KQ_R_R8, RAddR8, kAdd, false)
  KQ_MODES_R(KQ_R_R8, RSubR8, kSub, false)
  KQ_MODES_R(KQ_R_R8, RMulR8, kMul, false)
  KQ_MODES_R(KQ_R_R8, RDivR8, kDiv, false)
  KQ_MODES_R(KQ_R_R8, RAddR8K, kAdd, true)
  KQ_MODES_R(KQ_R_R8, RSubR8K, kSub, true)
  KQ_MODES_R(KQ_R_R8, RMulR8K, kMul, true)
  KQ_MODES_R(KQ_R_R8, RDivR8K, kDiv, true)
#undef KQ_R_R8

  // Comparisons: an Int -1 or 0, or a jump. A jump form passes a check point on both ways.
#define KQ_R_COMPARE(mode, name, jump, left, right, test)                             \
  KQ_MARKED(name##mode)                                                              \
  L_##name##mode : {                                                                 \
    bool t;                                                                          \
    {                                                                                \
      left(mode);                                                                    \
      right(mode);                                                                   \
      t = (test);                                                                    \
    }                                                                                \
    if (jump) {                                                                      \
      /* An integer test's mask includes its sense; a real test's NaN rule does not. */ \
      if (jump == 2) t = t == ((c->sub & kJumpWhenTrue) != 0);                       \
      c = t ? reinterpret_cast<const FastCode*>(c->z) : c->next;                     \
      KQ_CHECK_POINT();                                                              \
      KQ_DISPATCH();                                                                 \
    }                                                                                \
    KQ_PUT_##mode(i2, static_cast<std::int16_t>(t ? -1 : 0));                        \
    KQ_NEXT();                                                                       \
  }
#define KQ_LEFT_I4(mode)     \
  std::int32_t l;            \
  KQ_AT_##mode(pa, c->x);    \
  if (!long_of(*pa, l)) KQ_FALLBACK()
#define KQ_RIGHT_I4(mode)    \
  std::int32_t r;            \
  KQ_AT_##mode(pb, c->y);    \
  if (!long_of(*pb, r)) KQ_FALLBACK()
#define KQ_RIGHT_I4K(mode) const std::int32_t r = static_cast<std::int32_t>(c->imm.i)
#define KQ_LEFT_I2(mode)                   \
  KQ_AT_##mode(pa, c->x);                  \
  if (__builtin_expect(!pa->is(Kind::Int), 0)) KQ_FALLBACK(); \
  const std::int16_t l = pa->as_i2()
#define KQ_RIGHT_I2(mode)                  \
  KQ_AT_##mode(pb, c->y);                  \
  if (__builtin_expect(!pb->is(Kind::Int), 0)) KQ_FALLBACK(); \
  const std::int16_t r = pb->as_i2()
#define KQ_RIGHT_I2K(mode) const std::int16_t r = static_cast<std::int16_t>(c->imm.i)
#define KQ_LEFT_R8(mode)                   \
  KQ_AT_##mode(pa, c->x);                  \
  if (__builtin_expect(!pa->is(Kind::Dbl), 0)) KQ_FALLBACK(); \
  const double l = pa->as_r8()
#define KQ_RIGHT_R8(mode)                  \
  KQ_AT_##mode(pb, c->y);                  \
  if (__builtin_expect(!pb->is(Kind::Dbl), 0)) KQ_FALLBACK(); \
  const double r = pb->as_r8()
#define KQ_RIGHT_R8K(mode) const double r = c->imm.d
  KQ_MODES(KQ_R_COMPARE, RCmpI4, 0, KQ_LEFT_I4, KQ_RIGHT_I4, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RCmpI4K, 0, KQ_LEFT_I4, KQ_RIGHT_I4K, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RCmpI2, 0, KQ_LEFT_I2, KQ_RIGHT_I2, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RCmpI2K, 0, KQ_LEFT_I2, KQ_RIGHT_I2K, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RCmpR8, 0, KQ_LEFT_R8, KQ_RIGHT_R8, compare_dbl(c->sub, l, r))
  KQ_MODES(KQ_R_COMPARE, RCmpR8K, 0, KQ_LEFT_R8, KQ_RIGHT_R8K, compare_dbl(c->sub, l, r))
  KQ_MODES(KQ_R_COMPARE, RJumpI4, 1, KQ_LEFT_I4, KQ_RIGHT_I4, compare(c->sub, three_way(l, r)))
  KQ_MODES_R(KQ_R_COMPARE, RJumpI4K, 1, KQ_LEFT_I4, KQ_RIGHT_I4K, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RJumpI2, 1, KQ_LEFT_I2, KQ_RIGHT_I2, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RJumpI2K, 1, KQ_LEFT_I2, KQ_RIGHT_I2K, compare(c->sub, three_way(l, r)))
  KQ_MODES(KQ_R_COMPARE, RJumpR8, 2, KQ_LEFT_R8, KQ_RIGHT_R8, compare_dbl(c->sub, l, r))
  KQ_MODES(KQ_R_COMPARE, RJumpR8K, 2, KQ_LEFT_R8, KQ_RIGHT_R8K, compare_dbl(c->sub, l, r))
#undef KQ_R_COMPARE
#undef KQ_LEFT_I4
#undef KQ_RIGHT_I4
#undef KQ_RIGHT_I4K
#undef KQ_LEFT_I2
#undef KQ_RIGHT_I2
#undef KQ_RIGHT_I2K
#undef KQ_LEFT_R8
#undef KQ_RIGHT_R8
#undef KQ_RIGHT_R8K
#define KQ_R_TRUTH(mode, name)                                                                     \
  KQ_MARKED(name##mode)                                                                           \
  L_##name##mode : {                                                                              \
    KQ_AT_##mode(pa, c->x);                                                                       \
    c = truth(*pa) == ((c->sub & kJumpWhenTrue) != 0) ? reinterpret_cast<const FastCode*>(c->z) : c->next; \
    KQ_CHECK_POINT();                                                                             \
    KQ_DISPATCH();                                                                                \
  }
  KQ_MODES(KQ_R_TRUTH, RJumpTruth)
#undef KQ_R_TRUTH
#define KQ_R_CONVERT(mode, name, accept, result_kind, result)  \
  KQ_MARKED(name##mode)                                        \
  L_##name##mode : {                                           \
    KQ_AT_##mode(pa, c->x);                                    \
    std::int32_t v;                                            \
    if (__builtin_expect(!(accept), 0)) KQ_FALLBACK();         \
    KQ_PUT_##mode(result_kind, result);                        \
    KQ_NEXT();                                                 \
  }
  KQ_MODES(KQ_R_CONVERT, RConvI4R8, long_of(*pa, v), r8, static_cast<double>(v))
  KQ_MODES(KQ_R_CONVERT, RConvI2R8, pa->is(Kind::Int) && ((v = pa->as_i2()), true), r8, static_cast<double>(v))
  KQ_MODES(KQ_R_CONVERT, RConvI2I4, pa->is(Kind::Int) && ((v = pa->as_i2()), true), i4, v)
#undef KQ_R_CONVERT
#define KQ_R_MOVE(mode, name)                                       \
  KQ_MARKED(name##mode)                                             \
  L_##name##mode : {                                                \
    /* Never to the stack; the destination is found before the copy is made. */ \
    KQ_AT_##mode(pa, c->x);                                         \
    KQ_AT_##mode(d, c->z);                                          \
    if (!pa->is_counted() && !d->is_counted()) copy_scalar(d, pa);  \
    else if (pa != d) *d = *pa;                                     \
    KQ_NEXT();                                                      \
  }
  KQ_MODES(KQ_R_MOVE, RMove)
#undef KQ_R_MOVE
  // Two R8 operations: t := x (converted, or with an inner operation), then z := t op w or w op t.
#define KQ_R_PAIR(mode, name, kind)                                                   \
  KQ_MARKED(name##mode)                                                              \
  L_##name##mode : {                                                                 \
    const std::uint8_t bits = c->sub;                                                \
    double t, v;                                                                     \
    {                                                                                \
      KQ_AT_##mode(px, c->x);                                                        \
      if ((bits & kPairConvert) != 0) {                                              \
        std::int32_t i;                                                              \
        if (__builtin_expect(!long_of(*px, i), 0)) KQ_FALLBACK();                    \
        t = static_cast<double>(i);                                                  \
      } else {                                                                       \
        if (__builtin_expect(!px->is(Kind::Dbl), 0)) KQ_FALLBACK();                  \
        t = px->as_r8();                                                             \
      }                                                                              \
    }                                                                                \
    if ((bits & kPairInner) != 0) {                                                  \
      double r;                                                                      \
      if ((bits & kPairConstant) != 0) {                                             \
        r = c->imm.d;                                                                \
      } else {                                                                       \
        KQ_AT_##mode(pr, static_cast<std::uintptr_t>(c->imm.i));                     \
        if (__builtin_expect(!pr->is(Kind::Dbl), 0)) KQ_FALLBACK();                  \
        r = pr->as_r8();                                                             \
      }                                                                              \
      if (__builtin_expect(!arith_r8(bits & kPairInnerKind, t, r, t), 0)) KQ_FALLBACK(); \
    }                                                                                \
    {                                                                                \
      KQ_AT_##mode(pw, c->y);                                                        \
      if (__builtin_expect(!pw->is(Kind::Dbl), 0)) KQ_FALLBACK();                    \
      const double w = pw->as_r8();                                                  \
      if (__builtin_expect(!((bits & kPairRight) != 0 ? arith_r8(kind, w, t, v) : arith_r8(kind, t, w, v)), 0)) KQ_FALLBACK(); \
    }                                                                                \
    KQ_PUT_##mode(r8, v);                                                            \
    KQ_NEXT();                                                                       \
  }
  KQ_MODES(KQ_R_PAIR, RPairAddR8, kAdd)
  KQ_MODES(KQ_R_PAIR, RPairSubR8, kSub)
  KQ_MODES(KQ_R_PAIR, RPairMulR8, kMul)
  KQ_MODES(KQ_R_PAIR, RPairDivR8, kDiv)
#undef KQ_R_PAIR
  // An element of a one-dimensional array: out of the bounds, or an array of other dimensions, or
  // not an array, through the general path.
#define KQ_R_ELEM_LOAD(mode, name)                                                                \
  KQ_MARKED(name##mode)                                                                          \
  L_##name##mode : {                                                                             \
    bool ok = false;                                                                             \
    KQ_AT_##mode(pa, c->x);                                                                      \
    KQ_AT_##mode(ps, c->y);                                                                      \
    Value* d = nullptr; /* none: pushed */                                                       \
    if ((c->z & kOperandPush) == 0 || !KQ_MIXED_##mode) {                                         \
      KQ_AT_##mode(place, c->z);                                                                 \
      d = place;                                                                                 \
    }                                                                                            \
    {                                                                                            \
      std::int32_t s;                                                                            \
      if (__builtin_expect(pa->is(Kind::Array) && long_of(*ps, s), 1)) {                         \
        /* A scalar over a scalar as bytes, without a borrow: no other code runs meanwhile. */ \
        const kqruntime::ArrayBody& arr = pa->as_array().unguarded();                            \
        const std::uint64_t i = static_cast<std::uint64_t>(std::int64_t{s} - arr.lower1);       \
        if (__builtin_expect(i < arr.count1, 1)) {                                           \
          const Value* e = arr.elements.data() + i;                                              \
          if (__builtin_expect(!e->is_counted() && d && !d->is_counted(), 1)) {                  \
            copy_scalar(d, e);                                                                   \
            KQ_NEXT();                                                                           \
          }                                                                                      \
          if (!e->is_counted() || c->sub == 0) { /* a temporary holds scalars only */            \
            Value element;                                                                       \
            {                                                                                    \
              auto body = pa->as_array().read();                                                 \
              element = *e;                                                                      \
            }                                                                                    \
            if (d) *d = std::move(element);                                                      \
            else ::new (sp++) Value(std::move(element));                                         \
            ok = true;                                                                           \
          }                                                                                      \
        }                                                                                        \
      }                                                                                          \
    }                                                                                            \
    if (!ok) KQ_FALLBACK();                                                                      \
    KQ_NEXT();                                                                                   \
  }
  KQ_MODES(KQ_R_ELEM_LOAD, RElemLoad)
#undef KQ_R_ELEM_LOAD
#define KQ_R_ELEM_STORE(mode, name)                                                               \
  KQ_MARKED(name##mode)                                                                          \
  L_##name##mode : {                                                                             \
    KQ_AT_##mode(pa, c->x);                                                                      \
    KQ_AT_##mode(ps, c->y);                                                                      \
    KQ_AT_##mode(pv, c->z);                                                                      \
    std::int32_t s;                                                                              \
    if (__builtin_expect(!pa->is(Kind::Array) || !long_of(*ps, s), 0)) KQ_FALLBACK();            \
    kqruntime::ArrayBody& arr = pa->as_array().unguarded();                                      \
    const std::uint64_t i = static_cast<std::uint64_t>(std::int64_t{s} - arr.lower1);           \
    /* A scalar over a scalar as bytes, without a borrow: no other code runs meanwhile. Below */ \
    /* scalar_count1 every element is a scalar, so the element is not read. */                 \
    if (__builtin_expect(i < arr.scalar_count1 && !pv->is_counted(), 1)) {                       \
      copy_scalar(arr.elements.data() + i, pv);                                                  \
      /* A chain's last record: its successor is never the record after it. */                  \
      c = c->next;                                                                               \
      KQ_DISPATCH();                                                                             \
    }                                                                                            \
    if (__builtin_expect(i >= arr.count1, 0)) KQ_FALLBACK();                                 \
    Value* const e = arr.elements.data() + i;                                                    \
    if (__builtin_expect(!e->is_counted() && !pv->is_counted(), 1)) copy_scalar(e, pv);          \
    else if (__builtin_expect(holds_body(*pv), 0)) KQ_FALLBACK();                                \
    else store_element(pa->as_array(), e, *pv);                                                  \
    KQ_NEXT();                                                                                   \
  }
  KQ_MODES(KQ_R_ELEM_STORE, RElemStore)
#undef KQ_R_ELEM_STORE
  // The loop goes on (next) more often than it ends (z).
#define KQ_STEP_TO(v)                                                                            \
  do {                                                                                           \
    c = __builtin_expect(step_leaves(c, (v)), 0) ? reinterpret_cast<const FastCode*>(c->z) : c->next; \
    KQ_CHECK_POINT();                                                                            \
    KQ_DISPATCH();                                                                               \
  } while (0)
  // A Lng counter stays one: its payload alone is written (and compared as written); an Int one
  // becomes a Lng.
#define KQ_R_STEP(mode, name)                                                                    \
  KQ_MARKED(name##mode)                                                                          \
  L_##name##mode : {                                                                             \
    std::int32_t v;                                                                              \
    KQ_AT_##mode(p, c->x);                                                                       \
    const std::int32_t step = static_cast<std::int32_t>(static_cast<std::int64_t>(c->y));        \
    if (__builtin_expect(p->is(Kind::Lng), 1)) {                                                 \
      if (__builtin_expect(__builtin_add_overflow(p->as_i4(), step, &v), 0)) KQ_FALLBACK();      \
      const std::uint64_t payload = payload_of(v);                                               \
      __builtin_memcpy(reinterpret_cast<char*>(p) + 8, &payload, 8);                             \
      KQ_STEP_TO(static_cast<std::int64_t>(payload));                                            \
    }                                                                                            \
    std::int32_t l;                                                                              \
    if (__builtin_expect(!long_of(*p, l) || __builtin_add_overflow(l, step, &v), 0)) KQ_FALLBACK(); \
    store_scalar(p, Kind::Lng, payload_of(v));                                                   \
    KQ_STEP_TO(v);                                                                               \
  }
  KQ_MODES(KQ_R_STEP, RStepI4K)
#undef KQ_R_STEP
#define KQ_R_STEP_I2(mode, name)                                                                 \
  KQ_MARKED(name##mode)                                                                           \
  L_##name##mode : {                                                                              \
    KQ_AT_##mode(p, c->x);                                                                        \
    if (__builtin_expect(!p->is(Kind::Int), 0)) KQ_FALLBACK();                                    \
    const std::int32_t v = p->as_i2() + static_cast<std::int16_t>(static_cast<std::int64_t>(c->y)); \
    if (__builtin_expect(v < -32768 || v > 32767, 0)) KQ_FALLBACK();                              \
    const std::uint64_t payload = payload_of(v); /* an Int stays one: its payload alone */        \
    __builtin_memcpy(reinterpret_cast<char*>(p) + 8, &payload, 8);                                \
    KQ_STEP_TO(static_cast<std::int64_t>(payload));                                               \
  }
  KQ_MODES(KQ_R_STEP_I2, RStepI2K)
#undef KQ_R_STEP_I2
  // A marked element store and the marked FOR step that follows it, on the store's record
  // (fuse_store_step): both markers counted at once, a scalar stored below scalar_count1, the
  // step's marker (its record is the store's successor) and a Lng counter's step. Any other way
  // goes on as the two records go: with no marker count left, from the marked store; else the
  // store's own handler (its marker run) or the step's (both run), which start their work anew.
#define KQ_R_ELEM_STEP(mode, name)                                                                 \
  L_##name##mode : goto L_RElemStore##mode; /* unmarked, it would be the store */                  \
  P_##name##mode : {                                                                               \
    if (__builtin_expect((cd -= 2) < 0, 0)) {                                                      \
      cd += 2;                                                                                     \
      goto P_RElemStore##mode;                                                                     \
    }                                                                                              \
    {                                                                                              \
      KQ_AT_##mode(pa, c->x);                                                                      \
      KQ_AT_##mode(ps, c->y);                                                                      \
      KQ_AT_##mode(pv, c->z);                                                                      \
      std::int32_t s;                                                                              \
      if (__builtin_expect(!pa->is(Kind::Array) || !long_of(*ps, s), 0)) goto E_##name##mode;      \
      kqruntime::ArrayBody& arr = pa->as_array().unguarded();                                      \
      const std::uint64_t i = static_cast<std::uint64_t>(std::int64_t{s} - arr.lower1);           \
      if (__builtin_expect(i >= arr.scalar_count1 || pv->is_counted(), 0)) goto E_##name##mode;    \
      copy_scalar(arr.elements.data() + i, pv);                                                    \
    }                                                                                              \
    const FastCode* const n = c->next;                                                             \
    stmt = reinterpret_cast<std::uintptr_t>(n);                                                    \
    KQ_AT_##mode(p, n->x);                                                                         \
    if (__builtin_expect(!p->is(Kind::Lng), 0)) {                                                  \
      c = n;                                                                                       \
      goto L_RStepI4K##mode;                                                                       \
    }                                                                                              \
    const std::int32_t step = static_cast<std::int32_t>(static_cast<std::int64_t>(n->y));          \
    std::int32_t v;                                                                                \
    if (__builtin_expect(__builtin_add_overflow(p->as_i4(), step, &v), 0)) {                       \
      c = n;                                                                                       \
      KQ_FALLBACK();                                                                               \
    }                                                                                              \
    const std::uint64_t payload = payload_of(v);                                                   \
    __builtin_memcpy(reinterpret_cast<char*>(p) + 8, &payload, 8);                                 \
    c = n;                                                                                         \
    KQ_STEP_TO(static_cast<std::int64_t>(payload));                                                \
  }                                                                                                \
  E_##name##mode:                                                                                  \
  ++cd;                                                                                            \
  stmt = reinterpret_cast<std::uintptr_t>(c);                                                      \
  goto L_RElemStore##mode;
  KQ_R_ELEM_STEP(L, RElemStep)
  KQ_R_ELEM_STEP(A, RElemStep)
#undef KQ_R_ELEM_STEP
#undef KQ_STEP_TO
  // Back in the caller after a return made here with a scalar result: a store of it into a
  // variable right at the return index takes it from the registers (the operand cell it would pass
  // through is never read), after the return's check point as the plain order has it; any other
  // record finds it pushed.
#define KQ_RETURN_SCALAR(k, payload)                                                                  \
  do {                                                                                                \
    --f;                                                                                              \
    const FastCode* const back = f->code + f->pc;                                                     \
    if (__builtin_expect(!f->modal_wait, 1)) {                                                        \
      slots = slots_.data() + f->slot_base;                                                           \
      if (stores_variable(back->op)) {                                                                \
        Value* const d = back->op == FastOp::StoreLocal ? local_at(slots, back->x)                    \
                                                        : reinterpret_cast<Value*>(back->x);          \
        if (__builtin_expect(!d->is_counted(), 1)) {                                                  \
          if (__builtin_expect(--work_left_ == 0 || sp >= burst_guard_, 0)) {                         \
            c = back;                                                                                 \
            store_scalar(sp++, (k), (payload));                                                       \
            goto L_checkpoint;                                                                        \
          }                                                                                           \
          store_scalar(d, (k), (payload));                                                            \
          c = back + 1;                                                                               \
          KQ_DISPATCH();                                                                              \
        }                                                                                             \
      } else if ((back->op == FastOp::OpConstAddI4 || back->op == FastOp::OpConstSubI4) && (k) == Kind::Lng && \
                 stores_variable(back[2].op)) {                                                       \
        /* A Lng result with a constant added or taken away, then stored: f(n - 1) + 1. */          \
        Value* const d = back[2].op == FastOp::StoreLocal ? local_at(slots, back[2].x)                \
                                                          : reinterpret_cast<Value*>(back[2].x);      \
        std::int32_t v;                                                                               \
        if (__builtin_expect(!d->is_counted() &&                                                      \
                                 arith_i4(back->op == FastOp::OpConstAddI4 ? kAdd : kSub,             \
                                          static_cast<std::int32_t>(payload),                         \
                                          static_cast<std::int32_t>(back->imm.i), v),                 \
                             1)) {                                                                    \
          if (__builtin_expect(--work_left_ == 0 || sp >= burst_guard_, 0)) {                         \
            c = back;                                                                                 \
            store_scalar(sp++, (k), (payload));                                                       \
            goto L_checkpoint;                                                                        \
          }                                                                                           \
          store_scalar(d, Kind::Lng, payload_of(v));                                                  \
          c = back + 3;                                                                               \
          KQ_DISPATCH();                                                                              \
        }                                                                                             \
      }                                                                                               \
      store_scalar(sp++, (k), (payload));                                                             \
      c = back;                                                                                       \
      KQ_CHECK_POINT();                                                                               \
      KQ_DISPATCH();                                                                                  \
    }                                                                                                 \
    store_scalar(sp++, (k), (payload));                                                               \
    goto L_returned_to_caller;                                                                        \
  } while (0)
  // Every way out of a return drops the statement. Where the result's place cannot make the
  // record fall back (modes L and A), it is dropped first: a marked return then only writes ERL's
  // line, its statement being the frame's last.
#define KQ_R_RET_FN(mode, name)              \
  P_##name##mode : if (__builtin_expect(cd == 0, 0)) goto L_marked_full; \
  --cd;                                      \
  if (KQ_DROP_FIRST_##mode) {                \
    last_line_ = c->c;                       \
    stmt = kNoStmt;                          \
    goto D_##name##mode;                     \
  }                                          \
  stmt = reinterpret_cast<std::uintptr_t>(c); \
  L_##name##mode :                           \
  if (KQ_DROP_FIRST_##mode) KQ_DROP_STMT();  \
  D_##name##mode : {                         \
    KQ_AT_##mode(p, c->x);                   \
    if (!KQ_DROP_FIRST_##mode) KQ_DROP_STMT(); \
    if (!plain_return()) {                   \
      KQ_FLUSH_STACK();                      \
      {                                      \
        Value result = *p;                   \
        pop_frame();                         \
        stack_.push_back(std::move(result)); \
      }                                      \
      goto L_frame_changed;                  \
    }                                        \
    /* The operands go first; then the result goes to the operand base: a scalar copied as the */ \
    /* words it was written as, a counted value of a slot of the frame moved out as its bytes. */   \
    for (Value* keep = sbase + f->stack_base; sp > keep;) (--sp)->~Value(); \
    if (__builtin_expect(!p->is_counted(), 1)) { \
      const Kind k = p->kind();              \
      std::uint64_t payload;                 \
      __builtin_memcpy(&payload, reinterpret_cast<const char*>(p) + 8, 8); \
      KQ_POP_DROPPED_SLOTS();                \
      KQ_RETURN_SCALAR(k, payload);          \
    }                                        \
    if (KQ_OWN_SLOT_##mode || (p >= slots && p < slots_.top())) { \
      move_bytes(sp, p);                     \
      ::new (p) Value();                     \
    } else {                                 \
      ::new (sp) Value(*p);                  \
    }                                        \
    ++sp;                                    \
    KQ_POP_DROPPED_SLOTS();                  \
    goto L_returned;                         \
  }
#define KQ_OWN_SLOT_L true
#define KQ_OWN_SLOT_A false
#define KQ_OWN_SLOT_M false
#define KQ_OWN_SLOT_R false
#define KQ_DROP_FIRST_L true
#define KQ_DROP_FIRST_A true
#define KQ_DROP_FIRST_M false
#define KQ_DROP_FIRST_R false
  KQ_MODES_R(KQ_R_RET_FN, RRetFn)
#undef KQ_R_RET_FN
#undef KQ_OWN_SLOT_L
#undef KQ_OWN_SLOT_A
#undef KQ_OWN_SLOT_M
#undef KQ_OWN_SLOT_R
#undef KQ_DROP_FIRST_L
#undef KQ_DROP_FIRST_A
#undef KQ_DROP_FIRST_M
#undef KQ_DROP_FIRST_R
#undef KQ_AT_L
#undef KQ_AT_A
#undef KQ_AT_M
#undef KQ_AT_R
#undef KQ_PUT_L
#undef KQ_PUT_A
#undef KQ_PUT_M
#undef KQ_PUT_R
#undef KQ_MODES
#undef KQ_MODES_R
#undef KQ_R_AS_M
#undef KQ_MIXED_L
#undef KQ_MIXED_A
#undef KQ_MIXED_M
#undef KQ_MIXED_R

#undef KQ_MARKED
L_marked_full: {
  // The marker of a marked form when the boundary needs its full work; the form's own record
  // runs after it.
  const std::uint64_t at = static_cast<std::uint64_t>(c - f->code) + 2;
  cd = 0;
  KQ_FLUSH(at + 1);
  last_line_ = c->c;
  return statement(instrs[at], at, host);
}

  // ---- the general path ----
L_CallLeave:
L_call_leave: {
  const std::uint64_t at = static_cast<std::uint64_t>(c - f->code);
  KQ_FLUSH(at + 1);
  return execute(instrs[at], at, host);
}
L_CallStay:
L_call: {
  // The instructions that change no frame, wait or flag, and the records whose operands the inline
  // form does not handle; the burst goes on.
  const std::uint64_t at = static_cast<std::uint64_t>(c - f->code);
  KQ_FLUSH(at + 1);
  const Step s = execute(instrs[at], at, host);
  // A debugger's check may have decoded the code anew: its records get their handlers at the next
  // burst. A break requested meanwhile is seen by the slice before the next instruction runs.
  if (s != Step::Continue || !threaded_ || ctx_.interrupt_requested) return s;
  KQ_RELOAD();
  c = f->code + f->pc;
  KQ_CHECK_POINT();
  KQ_DISPATCH();
}
L_checkpoint: {
  // c is the next record to run; the slice returns RunAgain when the work is used up.
  const std::uint64_t at = static_cast<std::uint64_t>(c - f->code);
  if (static_cast<std::size_t>(sp - sbase) > kMaxStackValues) {
    KQ_FLUSH(at);
    return raise(kqruntime::err::OutOfMemory);
  }
  if (work_left_ == 0) {
    KQ_FLUSH(at);
    return Step::Continue;
  }
  stack_.set_top(sp);
  stack_.reserve_room(kStackRoom);
  sp = stack_.top();
  burst_guard_ = stack_guard();
  KQ_DISPATCH();
}
L_EndOfCode:
  KQ_FLUSH(static_cast<std::uint64_t>(c - f->code));
  return Step::Continue;
#undef KQ_ENTER_FRAME
#undef KQ_FLUSH_STACK
#undef KQ_FLUSH
#undef KQ_FLUSH_FRAME
#undef KQ_DROP_STMT
#undef KQ_RELOAD
#undef KQ_RELOAD_FRAME
#undef KQ_DISPATCH
#undef KQ_COUNT_DOWN
#undef KQ_POP_PLAIN_FRAME
#undef KQ_POP_PLAIN_SLOTS
#undef KQ_POP_DROPPED_SLOTS
#undef KQ_STEP
#undef KQ_NEXT
#undef KQ_UNFUSE
#undef KQ_FALLBACK
#undef KQ_CHECK_POINT
#undef instrs
#undef sbase
}

}  // namespace kqvm
