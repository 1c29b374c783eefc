// Building the decoded form of a procedure, with the fused sequences.
#include "kq-vm/fast_code.h"

#include "kq-runtime/builtin_ids.h"
#include "kq-ui/toolkit.h"

namespace kqvm {
namespace {

// Arithmetic kinds carried in FastCode::sub by the fused I4 records.
enum ArithKind : std::uint8_t { kAdd, kSub, kMul, kMod, kDiv };

bool arith_r8(Op op, std::uint8_t& kind) {
  switch (op) {
    case Op::AddR8: kind = kAdd; return true;
    case Op::SubR8: kind = kSub; return true;
    case Op::MulR8: kind = kMul; return true;
    case Op::DivR8: kind = kDiv; return true;
    default: return false;
  }
}

bool arith_i4(Op op, std::uint8_t& kind) {
  switch (op) {
    case Op::AddI4: kind = kAdd; return true;
    case Op::SubI4: kind = kSub; return true;
    case Op::MulI4: kind = kMul; return true;
    case Op::ModI4: kind = kMod; return true;
    case Op::IDivI4: kind = kDiv; return true;
    default: return false;
  }
}

// The instructions that change no frame, wait or flag the slice looks at.
bool stays_in_burst(Op op) {
  switch (op) {
    case Op::LoadRef: case Op::StoreRef: case Op::MakeRefGlobal: case Op::MakeRefLocal: case Op::MakeRefElem:
    case Op::MakeRefField: case Op::LoadArr: case Op::LoadElem: case Op::StoreElem: case Op::DimArr:
    case Op::RedimArr: case Op::EraseSlot: case Op::LoadField: case Op::StoreField: case Op::CopyRec:
    case Op::ArrBound: case Op::FixStr: case Op::CommonArr: case Op::PushUdtId:
    case Op::OnErrorGoto: case Op::OnErrorLocal: case Op::OnErrorDisable: case Op::OnErrorLocalDisable:
    case Op::OnErrorResumeNext: case Op::Resume0: case Op::ResumeNext: case Op::ResumeLabel:
    case Op::RaiseError: case Op::LoadErr: case Op::LoadErl: case Op::SetErr: case Op::ReadData:
    case Op::Restore: case Op::Gosub: case Op::OnJump: case Op::TypeOf:
    case Op::InputFile: case Op::GetPut: case Op::Field: case Op::LsetRset:
      return true;
    default:
      return op >= Op::AddI2 && op <= Op::CmpStr;
  }
}

bool builtin_may_wait(kqruntime::BuiltinId id, std::uint8_t argc) {
  using B = kqruntime::BuiltinId;
  return (id == B::Randomize && argc == 0) || (id == B::InputChars && argc == 1) || id == B::Shell ||
         id == B::ShellFunction || id == B::MessageBox || id == B::InputBox;
}

FastCode plain(const Program& program, const Instr& in) {
  FastCode c;
  switch (in.op) {
    case Op::Stmt: c.op = FastOp::Stmt; c.a = in.u32(0); break;
    case Op::SetErl: c.op = FastOp::SetErl; c.a = in.u32(0); break;
    case Op::Source: c.op = FastOp::Nop; break;
    case Op::PushInt: c.op = FastOp::PushInt; c.imm.i = in.i16(0); break;
    case Op::PushLng: c.op = FastOp::PushLng; c.imm.i = in.i32(0); break;
    case Op::PushSng: c.op = FastOp::PushSng; c.imm.f = in.f32(0); break;
    case Op::PushDbl: c.op = FastOp::PushDbl; c.imm.d = in.f64(0); break;
    case Op::PushCur: c.op = FastOp::PushCur; c.imm.i = in.i64(0); break;
    case Op::PushStr: c.op = FastOp::PushStr; c.imm.text = &program.constants[in.u16(0)]; break;
    case Op::Dup: c.op = FastOp::Dup; break;
    case Op::Pop: c.op = FastOp::Pop; break;
    case Op::LoadLocal: c.op = FastOp::LoadLocal; c.a = in.u16(0); break;
    case Op::StoreLocal: c.op = FastOp::StoreLocal; c.a = in.u16(0); break;
    case Op::LoadGlobal: c.op = FastOp::LoadGlobal; c.a = in.u16(0); break;
    case Op::StoreGlobal: c.op = FastOp::StoreGlobal; c.a = in.u16(0); break;
    case Op::Jump: c.op = FastOp::Jump; c.a = in.u32(0); break;
    case Op::JumpIfFalse: c.op = FastOp::JumpIfFalse; c.a = in.u32(0); break;
    case Op::JumpIfTrue: c.op = FastOp::JumpIfTrue; c.a = in.u32(0); break;
    case Op::AddI4: c.op = FastOp::AddI4; break;
    case Op::SubI4: c.op = FastOp::SubI4; break;
    case Op::MulI4: c.op = FastOp::MulI4; break;
    case Op::ModI4: c.op = FastOp::ModI4; break;
    case Op::CmpI4: c.op = FastOp::CmpI4; c.sub = compare_mask(in.cmp(0)); break;
    case Op::AddR8: c.op = FastOp::AddR8; break;
    case Op::SubR8: c.op = FastOp::SubR8; break;
    case Op::MulR8: c.op = FastOp::MulR8; break;
    case Op::CmpR8: c.op = FastOp::CmpR8; c.sub = compare_mask(in.cmp(0)); break;
    case Op::ConvI4R8: c.op = FastOp::ConvI4R8; break;
    case Op::LoadElem: c.op = in.u8(0) == 1 ? FastOp::LoadElem1 : FastOp::CallStay; break;
    case Op::StoreElem: c.op = in.u8(0) == 1 ? FastOp::StoreElem1 : FastOp::CallStay; break;
    case Op::LoadArr:
      c.op = FastOp::LoadArr;
      c.sub = in.flag(0);
      c.a = in.u16(1);
      break;
    case Op::Call:
      c.op = kqui::is_toolkit_name(program.procedures[in.u16(0)].name) ? FastOp::CallLeave : FastOp::Call;
      c.a = in.u16(0);
      c.b = in.u8(1);
      break;
    case Op::MakeRefLocal: c.op = FastOp::MakeRefLocal; c.a = in.u16(0); break;
    case Op::LoadRef: c.op = FastOp::LoadRef; c.a = in.u16(0); break;
    case Op::StoreRef: c.op = FastOp::StoreRef; c.a = in.u16(0); break;
    case Op::RetFn: c.op = FastOp::RetFn; break;
    case Op::RetProc: c.op = FastOp::RetProc; break;
    case Op::CallBuiltin:
      // A handler reaches neither the frames nor the wait request; the built-ins the interpreter
      // serves itself may wait or run a command.
      c.op = builtin_may_wait(static_cast<kqruntime::BuiltinId>(in.u16(0)), in.u8(1)) ? FastOp::CallLeave
                                                                                       : FastOp::CallStay;
      break;
    default: c.op = stays_in_burst(in.op) ? FastOp::CallStay : FastOp::CallLeave; break;
  }
  c.base = c.op;
  return c;
}

}  // namespace

std::vector<FastCode> decode_fast(const Program& program, const Procedure& procedure) {
  const std::vector<Instr>& code = procedure.code;
  std::vector<FastCode> out;
  out.reserve(code.size());
  for (const Instr& in : code) out.push_back(plain(program, in));

  const auto op_at = [&](std::size_t i) { return i < code.size() ? code[i].op : Op::End; };
  for (std::size_t i = 0; i < code.size(); ++i) {
    FastCode& c = out[i];
    std::uint8_t kind = 0;
    if (code[i].op == Op::Stmt && i > 0 && code[i - 1].op == Op::Source) {
      // The statement copies the source position of the instruction before it.
      c.b = code[i - 1].u32(0) + 1;  // 0: no Source before it
      c.c = code[i - 1].u32(1);
    }
    if (op_at(i) == Op::SetErl && op_at(i + 1) == Op::Source && op_at(i + 2) == Op::Stmt) {
      c.op = FastOp::StmtTriple;
      c.len = 3;
      c.a = code[i].u32(0);
      c.b = code[i + 1].u32(0);
      c.c = code[i + 1].u32(1);
      c.imm.i = code[i + 2].u32(0);
    } else if (op_at(i) == Op::LoadLocal && op_at(i + 1) == Op::PushLng && op_at(i + 2) == Op::CmpI4 &&
               (op_at(i + 3) == Op::JumpIfFalse || op_at(i + 3) == Op::JumpIfTrue)) {
      c.op = FastOp::CmpJumpLocalI4;
      c.len = 4;
      c.a = code[i].u16(0);
      c.imm.i = code[i + 1].i32(0);
      c.sub = static_cast<std::uint8_t>(compare_mask(code[i + 2].cmp(0)) | (op_at(i + 3) == Op::JumpIfTrue ? 0x80 : 0));
      c.c = code[i + 3].u32(0);
    } else if (op_at(i) == Op::LoadLocal && op_at(i + 1) == Op::PushLng && op_at(i + 2) == Op::AddI4 &&
               op_at(i + 3) == Op::StoreLocal && code[i + 3].u16(0) == code[i].u16(0)) {
      c.op = FastOp::StepLocalI4;
      c.len = 4;
      c.a = code[i].u16(0);
      c.imm.i = code[i + 1].i32(0);
    } else if (op_at(i) == Op::LoadLocal && op_at(i + 1) == Op::LoadLocal) {
      c.op = FastOp::LoadLocal2;
      c.len = 2;
      c.a = code[i].u16(0);
      c.b = code[i + 1].u16(0);
    } else if (op_at(i) == Op::PushLng && arith_i4(op_at(i + 1), kind)) {
      c.op = static_cast<FastOp>(static_cast<int>(FastOp::OpConstAddI4) + kind);
      c.len = 2;
      c.imm.i = code[i].i32(0);
    } else if (arith_i4(op_at(i), kind) && kind <= kMul && op_at(i + 1) == Op::StoreLocal) {
      c.op = static_cast<FastOp>(static_cast<int>(FastOp::OpStoreAddI4) + kind);
      c.len = 2;
      c.a = code[i + 1].u16(0);
    } else if (op_at(i) == Op::PushDbl && arith_r8(op_at(i + 1), kind)) {
      c.op = FastOp::OpConstR8;
      c.len = 2;
      c.sub = kind;
      c.imm.d = code[i].f64(0);
    } else if (arith_r8(op_at(i), kind) && kind <= kMul && op_at(i + 1) == Op::StoreLocal) {
      c.op = FastOp::OpStoreR8;
      c.len = 2;
      c.sub = kind;
      c.a = code[i + 1].u16(0);
    }
  }
  FastCode end;
  end.op = end.base = FastOp::EndOfCode;
  out.push_back(end);
  return out;
}

}  // namespace kqvm
