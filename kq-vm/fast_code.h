// The interpreter's decoded form of a procedure: one fixed-size record per instruction, at the same
// index as the instruction, with operands resolved. A fused record stands at the first instruction of
// a sequence and does the work of all of them; the records after it keep their own forms, so a jump
// into the sequence still finds every instruction.
#pragma once

#include <cstdint>
#include <vector>

#include "kq-vm/bytecode.h"

namespace kqvm {

// How the burst loop runs an instruction.
enum class FastOp : std::uint8_t {
  // Run inline.
  Stmt,
  SetErl,
  Nop,  // Source
  PushInt,
  PushLng,
  PushSng,
  PushDbl,
  PushCur,
  PushStr,
  Dup,
  Pop,
  LoadLocal,
  StoreLocal,
  LoadGlobal,
  StoreGlobal,
  Jump,
  JumpIfFalse,
  JumpIfTrue,
  AddI4,
  SubI4,
  MulI4,
  ModI4,
  CmpI4,
  AddR8,
  SubR8,
  MulR8,
  CmpR8,
  ConvI4R8,
  LoadElem1,
  StoreElem1,
  LoadArr,
  MakeRefLocal,
  LoadRef,
  StoreRef,
  Call,
  RetFn,
  RetProc,
  // Fused sequences; each falls back to its first instruction when an operand is not what it expects.
  StmtTriple,      // SetErl L; Source f c; Stmt L
  LoadLocal2,      // LoadLocal a; LoadLocal b
  OpConstAddI4,    // PushLng k; AddI4 (and the same for SubI4, MulI4, ModI4, IDivI4)
  OpConstSubI4,
  OpConstMulI4,
  OpConstModI4,
  OpConstDivI4,
  OpStoreAddI4,    // AddI4; StoreLocal c (and the same for SubI4, MulI4)
  OpStoreSubI4,
  OpStoreMulI4,
  StepLocalI4,     // LoadLocal a; PushLng k; AddI4; StoreLocal a
  CmpJumpLocalI4,  // LoadLocal a; PushLng k; CmpI4 op; (JumpIfFalse | JumpIfTrue) t
  OpConstR8,       // PushDbl k; (AddR8 | SubR8 | MulR8 | DivR8)
  OpStoreR8,       // (AddR8 | SubR8 | MulR8); StoreLocal c
  // Executed out of line without leaving the burst (no frame, wait or flag changes).
  CallStay,
  // Executed out of line; the burst ends so that the slice makes its checks.
  CallLeave,
  // The record after the last instruction: the burst ends there.
  EndOfCode,
};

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

struct FastCode {
  FastOp op = FastOp::CallLeave;
  FastOp base = FastOp::CallLeave;  // the instruction's own form, for the fallback of a fused record
  std::uint8_t sub = 0;             // comparison mask (bit 7: jump when true), or arithmetic kind
  std::uint8_t len = 1;             // instructions covered
  std::uint32_t a = 0;              // slot, global, line or target
  std::uint32_t b = 0;              // second slot, source file or line
  std::uint32_t c = 0;              // third slot, column or target
  union {
    std::int64_t i = 0;
    double d;
    float f;
    const kqruntime::SharedText* text;
  } imm;
};

// Decodes one procedure; the result holds one record more than the code, the EndOfCode sentinel.
std::vector<FastCode> decode_fast(const Program& program, const Procedure& procedure);

}  // namespace kqvm
