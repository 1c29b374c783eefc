// The interpreter's decoded form of a procedure: one fixed-size record per instruction, at the same
// index as the instruction, with operands resolved. A fused record stands at the first instruction of
// a sequence and does the work of all of them; the records after it keep their own forms, so a jump
// into the sequence still finds every instruction. A fused record whose operands are not the ones it
// handles inline runs its first instruction's own form instead (the fallback), so errors, their
// lines and the operand stack they leave are those of the plain instructions.
//
// Two kinds of fused records:
// - stack forms (StmtTriple, Load2, OpConst..., OpStore...) do several instructions' work on the
//   operand stack;
// - register forms take their operands where they live (a local slot, a global, a constant, a
//   temporary) and write their result to a variable, a temporary or the top of the stack. The
//   register forms of one expression statement (dst := a op b, its subexpressions in temporaries, a
//   compare-and-jump, an element store) run as a chain: its first record stands at the statement's
//   first instruction, the others after the procedure's code. Only the chain's last record changes
//   anything the program can see, so every record falls back to the first instruction of the chain.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kq-vm/bytecode.h"

namespace kqvm {

// How the burst loop runs an instruction. The order is that of the burst loop's handler table.
//
// Every register form comes in four modes, in this order: L, all its operands local slots (the
// words are byte offsets from the frame's first slot); A, all of them at fixed addresses (globals,
// constants, temporaries; the words are addresses); M, mixed, each word tagged (see kOperandLocal);
// R, all of them local slots, those that may hold a Ref (a parameter) tagged kOperandRef (the words
// of mode M: a form without a handler of its own for mode R runs its M handler).
#define KQ_REG_FORM(X, name) X(name##L) X(name##A) X(name##M) X(name##R)
inline constexpr int kOperandModes = 4;
#define KQ_FAST_OPS(X)                                                                           \
  /* Run inline. */                                                                              \
  X(Stmt) X(SetErl) X(Nop) X(PushInt) X(PushLng) X(PushSng) X(PushDbl) X(PushCur) X(PushStr)     \
  X(Dup) X(Pop) X(LoadLocal) X(LoadGlobal) X(StoreLocal) X(StoreGlobal) X(Jump) X(JumpIfFalse)   \
  X(JumpIfTrue) X(AddI4) X(SubI4) X(MulI4) X(ModI4) X(CmpI4) X(AddI2) X(SubI2) X(CmpI2) X(AddR8) \
  X(SubR8) X(MulR8) X(CmpR8) X(ConvI4R8) X(LoadElem1) X(StoreElem1) X(LoadArr) X(MakeRefLocal)   \
  X(MakeRefGlobal) X(LoadRef) X(StoreRef) X(Call) X(RetFn) X(RetProc) X(Gosub) X(RetGosub)       \
  /* Executed out of line without leaving the burst (no frame, wait or flag changes). */         \
  X(CallStay)                                                                                    \
  /* Executed out of line; the burst ends so that the slice makes its checks. */                 \
  X(CallLeave)                                                                                   \
  /* The record after the last instruction: the burst ends there. */                             \
  X(EndOfCode)                                                                                   \
  /* Stack forms. */                                                                             \
  X(StmtTriple)   /* SetErl L; Source f c; Stmt L */                                             \
  X(Load2)        /* (LoadLocal | LoadGlobal) a; (LoadLocal | LoadGlobal) b */                   \
  X(OpConstAddI4) /* PushLng k; AddI4 (and the same for SubI4, MulI4, ModI4, IDivI4) */          \
  X(OpConstSubI4) X(OpConstMulI4) X(OpConstModI4) X(OpConstDivI4)                                \
  X(OpStoreAddI4) /* AddI4; (StoreLocal | StoreGlobal) c (and the same for SubI4, MulI4) */      \
  X(OpStoreSubI4) X(OpStoreMulI4)                                                                \
  X(OpConstR8)    /* PushDbl k; (AddR8 | SubR8 | MulR8 | DivR8) */                               \
  X(OpStoreR8)    /* (AddR8 | SubR8 | MulR8); (StoreLocal | StoreGlobal) c */                    \
  X(CallArgs)     /* one or two of LoadLocal, LoadGlobal, MakeRefLocal, MakeRefGlobal; Call */   \
  KQ_MARKABLE_FORMS(X)

// The register forms that may also run with the statement marker before them (see markable).
#define KQ_MARKABLE_FORMS(X)                                                                     \
  /* Register forms: z := x op y, and z := x op imm (K). */                                      \
  KQ_REG_FORM(X, RAddI4) KQ_REG_FORM(X, RSubI4) KQ_REG_FORM(X, RMulI4) KQ_REG_FORM(X, RModI4)    \
  KQ_REG_FORM(X, RDivI4) KQ_REG_FORM(X, RAndI4) KQ_REG_FORM(X, ROrI4) KQ_REG_FORM(X, RXorI4)     \
  KQ_REG_FORM(X, RAddI4K) KQ_REG_FORM(X, RSubI4K) KQ_REG_FORM(X, RMulI4K) KQ_REG_FORM(X, RModI4K) \
  KQ_REG_FORM(X, RDivI4K) KQ_REG_FORM(X, RAndI4K) KQ_REG_FORM(X, ROrI4K) KQ_REG_FORM(X, RXorI4K) \
  KQ_REG_FORM(X, RAddI2) KQ_REG_FORM(X, RSubI2) KQ_REG_FORM(X, RMulI2) KQ_REG_FORM(X, RModI2)    \
  KQ_REG_FORM(X, RDivI2) KQ_REG_FORM(X, RAndI2) KQ_REG_FORM(X, ROrI2) KQ_REG_FORM(X, RXorI2)     \
  KQ_REG_FORM(X, RAddI2K) KQ_REG_FORM(X, RSubI2K) KQ_REG_FORM(X, RMulI2K) KQ_REG_FORM(X, RModI2K) \
  KQ_REG_FORM(X, RDivI2K) KQ_REG_FORM(X, RAndI2K) KQ_REG_FORM(X, ROrI2K) KQ_REG_FORM(X, RXorI2K) \
  KQ_REG_FORM(X, RAddR8) KQ_REG_FORM(X, RSubR8) KQ_REG_FORM(X, RMulR8) KQ_REG_FORM(X, RDivR8)    \
  KQ_REG_FORM(X, RAddR8K) KQ_REG_FORM(X, RSubR8K) KQ_REG_FORM(X, RMulR8K) KQ_REG_FORM(X, RDivR8K) \
  KQ_REG_FORM(X, RCmpI4) KQ_REG_FORM(X, RCmpI4K) KQ_REG_FORM(X, RCmpI2) KQ_REG_FORM(X, RCmpI2K)  \
  KQ_REG_FORM(X, RCmpR8) KQ_REG_FORM(X, RCmpR8K)                                                 \
  KQ_REG_FORM(X, RConvI4R8) KQ_REG_FORM(X, RConvI2R8) KQ_REG_FORM(X, RConvI2I4)                  \
  KQ_REG_FORM(X, RMove)                                                                          \
  /* Two R8 operations, the inner one's result in a register: z := t op w (or w op t) of         \
     t := x op2 r, r a constant or an operand; the PairBits in sub. */                           \
  KQ_REG_FORM(X, RPairAddR8) KQ_REG_FORM(X, RPairSubR8) KQ_REG_FORM(X, RPairMulR8)               \
  KQ_REG_FORM(X, RPairDivR8)                                                                     \
  KQ_REG_FORM(X, RElemLoad)  /* z := x(y) of a one-dimensional array x */                        \
  KQ_REG_FORM(X, RElemStore) /* x(y) := z */                                                     \
  /* Register compare-and-jump: jump to z when (x op y) is the record's sense, else go on. */    \
  KQ_REG_FORM(X, RJumpI4) KQ_REG_FORM(X, RJumpI4K) KQ_REG_FORM(X, RJumpI2) KQ_REG_FORM(X, RJumpI2K) \
  KQ_REG_FORM(X, RJumpR8) KQ_REG_FORM(X, RJumpR8K)                                               \
  KQ_REG_FORM(X, RJumpTruth) /* jump to z when the truth of x is the record's sense */           \
  /* x := x + y (a constant), then jump to z when (x op imm) is the record's sense: NEXT of a FOR */ \
  KQ_REG_FORM(X, RStepI4K) KQ_REG_FORM(X, RStepI2K)                                              \
  /* A marked RElemStore (L or A) whose successor is a marked RStepI4K of the same mode: the     \
     statement and the NEXT after it, on the store's record (always marked). */                  \
  X(RElemStepL) X(RElemStepA)                                                                    \
  KQ_REG_FORM(X, RRetFn)     /* (LoadLocal | LoadGlobal | LoadRef) x; RetFn */

enum class FastOp : std::uint16_t {
#define KQ_FAST_ENUM(name) name,
  KQ_FAST_OPS(KQ_FAST_ENUM)
#undef KQ_FAST_ENUM
};
#define KQ_FAST_COUNT(name) +1
inline constexpr std::size_t kFastOps = 0 KQ_FAST_OPS(KQ_FAST_COUNT);
#undef KQ_FAST_COUNT
// A record's own form (FastCode::base) is a plain instruction's, StmtTriple or Jump: one byte.
static_assert(static_cast<int>(FastOp::StmtTriple) < 256 && static_cast<int>(FastOp::EndOfCode) < 256);

// A marked form: the record at a statement marker (SetErl; Source; Stmt) whose statement starts
// with a register form of one record, or a chain, or a CallArgs, runs as the marker and then that
// form: a copy of the form's record (at the marker's index; its base is StmtTriple, its c the
// SetErl line, a CallArgs' return index in its x), whose handler does the marker's work first. The
// marker's place is the plain Stmt record two after it; the form's own record stays where a jump
// to the statement's first instruction finds it, and a marked CallArgs falls back to it.
constexpr bool markable(FastOp op) {
  return (op >= FastOp::RAddI4L && op <= FastOp::RRetFnR) || op == FastOp::CallArgs;
}

// A comparison as a mask over the three-way result: bit (t + 1) is set when CmpOp holds for t.
constexpr std::uint8_t compare_mask(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return 0b010;
    case CmpOp::Ne: return 0b101;
    case CmpOp::Lt: return 0b001;
    case CmpOp::Le: return 0b011;
    case CmpOp::Gt: return 0b100;
    case CmpOp::Ge: return 0b110;
  }
  return 0;
}
// A store of the operand stack's top into a variable (the inline return hands its result to one).
constexpr bool stores_variable(FastOp op) {
  static_assert(static_cast<int>(FastOp::StoreGlobal) == static_cast<int>(FastOp::StoreLocal) + 1);
  return static_cast<unsigned>(op) - static_cast<unsigned>(FastOp::StoreLocal) <= 1u;
}
// In FastCode::sub of a Call and of a CallArgs: the call always follows its statement's marker
// (the decoder's mark_calls_after_markers), so its frame's statement is read from its return index.
inline constexpr std::uint8_t kCallAfterMarker = 0x01;
// In FastCode::sub of a jump: jump when the condition is true (else when it is false).
inline constexpr std::uint8_t kJumpWhenTrue = 0x80;

// FastCode::sub of an RPair form: the inner operation (its kind: add, sub, mul, div), whether
// there is one (else t := x), whether its right operand is the constant imm.d (else imm holds its
// operand word), whether x is an Int or a Lng converted to R8 (ConvI4R8), and whether t is the
// outer operation's right operand.
enum PairBits : std::uint8_t {
  kPairInnerKind = 0x03,
  kPairInner = 0x04,
  kPairConstant = 0x08,
  kPairConvert = 0x10,
  kPairRight = 0x20,
};

// The modes of a register form: offsets from the form's L row.
enum class OperandMode : std::uint8_t { Local = 0, Fixed = 1, Mixed = 2, LocalRef = 3 };

// A tagged operand word (mode M, and the stack forms' variables): the address of a Value (a global,
// a constant of the procedure, a temporary), or, with kOperandLocal, the byte offset of a local slot
// from the frame's first slot. kOperandRef: the slot is reached through the Ref it holds, when it
// holds one (LoadRef, StoreRef). kOperandPush, as a destination only: the result is pushed on the
// operand stack. In modes L and A the words hold no tags.
inline constexpr std::uintptr_t kOperandLocal = 1;
inline constexpr std::uintptr_t kOperandRef = 2;
inline constexpr std::uintptr_t kOperandPush = 4;
inline constexpr std::uintptr_t kOperandFlags = 7;
// With kOperandPush, the destination word of a chain's last record whose successor is a Call of
// one argument (a Call record): the result may be written straight into the callee's first slot,
// the call then taking it from there (a handler that does not know this pushes it).
inline constexpr std::uintptr_t kOperandArgument = 8;
// A CallArgs record's argument word: a value copied from the place a tagged operand word names, or,
// with kArgumentRef, a Ref made to the local slot (kOperandLocal) or global whose index is the
// word shifted right by 3.
inline constexpr std::uintptr_t kArgumentRef = 4;

// Temporaries of a chain: results of its inner operations, always scalars. A chain whose variables
// are all local slots keeps them in slots of the frame past the procedure's locals (so that its
// records are of mode L); any other in the Vm's own.
inline constexpr std::size_t kChainTemporaries = 16;

// Values that the burst loop may push between two of its checks of the operand stack's room; the
// decoder sends an instruction through the general path when its straight-line code would push
// more (only straight-line code without statement markers or jumps comes near).
inline constexpr std::size_t kStackRoom = 256;

struct FastCode {
  const void* handler = nullptr;  // the burst loop's label for op, set before the code first runs
  const FastCode* next = nullptr; // register forms: the record that follows; jumps: the target
  std::uintptr_t x = 0;           // register operands (see above), a marker's statement index,
                                  // a Call's return index (set by the Vm)
                                  // (z is also a jump's target)
  std::uintptr_t y = 0;           // statement markers: the statement index and the line, and
  std::uintptr_t z = 0;           // the source file and column, as a frame holds them (set by the Vm)
  union {
    std::int64_t i = 0;
    double d;
    float f;
    const kqruntime::SharedText* text;
    const void* frame;  // Call: the callee's frame template (set by the Vm)
  } imm;
  std::uint32_t a = 0;              // slot, global, line; register forms: the chain's first index
  std::uint32_t b = 0;              // second slot, source file + 1 (0: none); register forms: 1
                                    // when the next record is the one right after it; calls:
                                    // the argument count
  std::uint32_t c = 0;              // column; CallArgs: the return index (set by the Vm)
  FastOp op = FastOp::CallLeave;
  // The instruction's own form, for the fallback of a fused record.
  std::uint8_t own = static_cast<std::uint8_t>(FastOp::CallLeave);
  std::uint8_t sub = 0;             // comparison mask | kJumpWhenTrue, or arithmetic kind

  FastOp base() const { return static_cast<FastOp>(own); }
  void set_base(FastOp form) { own = static_cast<std::uint8_t>(form); }
};
static_assert(sizeof(FastCode) == 64, "a decoded record is one cache line");

// The decoded form of one procedure.
struct FastProc {
  // One record per instruction, the EndOfCode sentinel, then the chains' further records.
  std::vector<FastCode> code;
  // The constant operands of the register forms (their addresses are in the records).
  std::deque<kqruntime::Value> constants;
  // Slots every frame of the procedure has past its locals, for the temporaries of its chains.
  std::size_t frame_temporaries = 0;
};

// Where the register forms find the globals and the temporaries; both stay in place for the Vm's
// life.
struct FastEnv {
  kqruntime::Value* globals = nullptr;
  kqruntime::Value* temporaries = nullptr;
};

// x + y and x * y of Dbl operands for both forms of the interpreter. With two NaN operands the
// processor's instruction gives its first operand's NaN; the compiler may swap the operands of a
// commutative operation, so the instruction is written out with x first (else the NaN a program
// sees would depend on how each form was compiled).
inline double add_r8(double x, double y) {
#if defined(__x86_64__) && defined(__SSE2__)
  asm("addsd %1, %0" : "+x"(x) : "x"(y));
  return x;
#elif defined(__aarch64__)
  asm("fadd %d0, %d0, %d1" : "+w"(x) : "w"(y));
  return x;
#else
  return x + y;
#endif
}
inline double mul_r8(double x, double y) {
#if defined(__x86_64__) && defined(__SSE2__)
  asm("mulsd %1, %0" : "+x"(x) : "x"(y));
  return x;
#elif defined(__aarch64__)
  asm("fmul %d0, %d0, %d1" : "+w"(x) : "w"(y));
  return x;
#else
  return x * y;
#endif
}

// Decodes one procedure into out (built in place: the records point into it).
void decode_fast(const Program& program, const Procedure& procedure, const FastEnv& env, FastProc& out);

}  // namespace kqvm
