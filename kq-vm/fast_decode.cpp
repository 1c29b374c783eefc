// Building the decoded form of a procedure: the plain records, the stack forms and the chains of
// register forms, the room check of straight-line pushes, and the jumps onto compare-and-jumps.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "kq-runtime/builtin_ids.h"
#include "kq-ui/toolkit.h"
#include "kq-vm/fast_code.h"

namespace kqvm {
namespace {

using kqruntime::Value;

// Arithmetic kinds carried in FastCode::sub by the stack forms.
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

FastOp offset(FastOp first, int by) { return static_cast<FastOp>(static_cast<int>(first) + by); }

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
  return (id == B::Randomize && argc == 0) || (id == B::InputChars && argc == 1) || id == B::Sleep ||
         id == B::Inkey || id == B::Shell || id == B::ShellFunction || id == B::MessageBox || id == B::InputBox;
}

constexpr std::uintptr_t local_word(std::uint32_t slot) {
  return static_cast<std::uintptr_t>(slot) * sizeof(Value) | kOperandLocal;
}

// Builds the records; `index` fields are instruction indexes until link() turns them into pointers.
class Decoder {
 public:
  Decoder(const Program& program, const Procedure& procedure, const FastEnv& env, FastProc& out)
      : program_(program), code_(procedure.code), procedure_locals_(procedure.local_types.size()), env_(env),
        out_(out) {}

  void run() {
    const std::size_t n = code_.size();
    out_.code.clear();
    out_.code.reserve(n + 1);
    next_index_.assign(n + 1, kNone);
    z_index_.assign(n + 1, kNone);
    len_.assign(n + 1, 1);
    for (std::size_t i = 0; i < n; ++i) out_.code.push_back(plain(i));
    FastCode end;
    end.op = FastOp::EndOfCode;
    end.set_base(FastOp::EndOfCode);
    out_.code.push_back(end);

    mark_room_checks();
    for (std::size_t i = 0; i < n; ++i) {
      if (forced_[i]) continue;
      if (!chain(i)) stack_form(i);
    }
    for (std::size_t i = 0; i < n; ++i) thread_jump(i);
    for (std::size_t i = 0; i < n; ++i) fuse_step(i);
    mark_calls_after_markers();
    for (std::size_t i = 0; i < n; ++i) mark(i);
    for (std::size_t i = 0; i < n; ++i) fuse_store_step(i);
    link();
    out_.frame_temporaries = frame_temporaries_;
  }

 private:
  static constexpr std::int64_t kNone = -1;

  Op op_at(std::size_t i) const { return i < code_.size() ? code_[i].op : Op::End; }

  std::uintptr_t global_word(std::uint16_t g) const { return reinterpret_cast<std::uintptr_t>(env_.globals + g); }
  std::uintptr_t temp_word(std::size_t t) const { return reinterpret_cast<std::uintptr_t>(env_.temporaries + t); }
  std::uintptr_t constant_word(Value v) {
    out_.constants.push_back(std::move(v));
    return reinterpret_cast<std::uintptr_t>(&out_.constants.back());
  }
  // LoadLocal / LoadGlobal (and their stores) as an operand word; 0 for any other instruction.
  std::uintptr_t variable_word(std::size_t i) const {
    switch (op_at(i)) {
      case Op::LoadLocal: case Op::StoreLocal: return local_word(code_[i].u16(0));
      case Op::LoadGlobal: case Op::StoreGlobal: return global_word(code_[i].u16(0));
      default: return 0;
    }
  }

  FastCode plain(std::size_t i) {
    const Instr& in = code_[i];
    FastCode c;
    switch (in.op) {
      case Op::Stmt:
        c.op = FastOp::Stmt;
        c.a = in.u32(0);
        c.x = i;  // the statement index
        if (i > 0 && code_[i - 1].op == Op::Source) {
          // The statement copies the source position of the instruction before it.
          c.b = code_[i - 1].u32(0) + 1;  // 0: no Source before it
          c.c = code_[i - 1].u32(1);
        }
        break;
      case Op::SetErl: c.op = FastOp::SetErl; c.a = in.u32(0); break;
      case Op::Source: c.op = FastOp::Nop; break;
      case Op::PushInt: c.op = FastOp::PushInt; c.imm.i = in.i16(0); break;
      case Op::PushLng: c.op = FastOp::PushLng; c.imm.i = in.i32(0); break;
      case Op::PushSng: c.op = FastOp::PushSng; c.imm.f = in.f32(0); break;
      case Op::PushDbl: c.op = FastOp::PushDbl; c.imm.d = in.f64(0); break;
      case Op::PushCur: c.op = FastOp::PushCur; c.imm.i = in.i64(0); break;
      case Op::PushStr: c.op = FastOp::PushStr; c.imm.text = &program_.constants[in.u16(0)]; break;
      case Op::Dup: c.op = FastOp::Dup; break;
      case Op::Pop: c.op = FastOp::Pop; break;
      case Op::LoadLocal: c.op = FastOp::LoadLocal; c.x = in.u16(0) * sizeof(Value); break;
      case Op::StoreLocal: c.op = FastOp::StoreLocal; c.x = in.u16(0) * sizeof(Value); break;
      case Op::LoadGlobal: c.op = FastOp::LoadGlobal; c.x = variable_word(i); break;
      case Op::StoreGlobal: c.op = FastOp::StoreGlobal; c.x = variable_word(i); break;
      case Op::Jump: c.op = FastOp::Jump; next_index_[i] = in.u32(0); break;
      case Op::JumpIfFalse: c.op = FastOp::JumpIfFalse; next_index_[i] = in.u32(0); break;
      case Op::JumpIfTrue: c.op = FastOp::JumpIfTrue; next_index_[i] = in.u32(0); break;
      case Op::Gosub: c.op = FastOp::Gosub; next_index_[i] = in.u32(0); break;
      case Op::RetGosub: c.op = FastOp::RetGosub; break;
      case Op::AddI4: c.op = FastOp::AddI4; break;
      case Op::SubI4: c.op = FastOp::SubI4; break;
      case Op::MulI4: c.op = FastOp::MulI4; break;
      case Op::ModI4: c.op = FastOp::ModI4; break;
      case Op::CmpI4: c.op = FastOp::CmpI4; c.sub = compare_mask(in.cmp(0)); break;
      case Op::AddI2: c.op = FastOp::AddI2; break;
      case Op::SubI2: c.op = FastOp::SubI2; break;
      case Op::CmpI2: c.op = FastOp::CmpI2; c.sub = compare_mask(in.cmp(0)); break;
      case Op::AddR8: c.op = FastOp::AddR8; break;
      case Op::SubR8: c.op = FastOp::SubR8; break;
      case Op::MulR8: c.op = FastOp::MulR8; break;
      case Op::CmpR8: c.op = FastOp::CmpR8; c.sub = compare_mask(in.cmp(0)); break;
      case Op::ConvI4R8: c.op = FastOp::ConvI4R8; break;
      case Op::LoadElem: c.op = in.u8(0) == 1 ? FastOp::LoadElem1 : FastOp::CallStay; break;
      case Op::StoreElem: c.op = in.u8(0) == 1 ? FastOp::StoreElem1 : FastOp::CallStay; break;
      case Op::LoadArr:
        c.op = FastOp::LoadArr;
        c.x = in.flag(0) ? global_word(in.u16(1)) : local_word(in.u16(1));
        break;
      case Op::Call:
        c.op = kqui::is_toolkit_name(program_.procedures[in.u16(0)].name) ? FastOp::CallLeave : FastOp::Call;
        c.a = in.u16(0);
        c.b = in.u8(1);
        break;
      case Op::MakeRefLocal: c.op = FastOp::MakeRefLocal; c.a = in.u16(0); break;
      case Op::MakeRefGlobal: c.op = FastOp::MakeRefGlobal; c.a = in.u16(0); break;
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
    c.set_base(c.op);
    return c;
  }

  // ---- calls whose statement follows from the return index ----

  // Every Call record holds in y its statement marker + 1: the Stmt before it with no other marker
  // between (0: none, or an InitStmt). A call is marked kCallAfterMarker (in sub, of its own record
  // and of a CallArgs that makes it) when no instruction from after that marker up to the return
  // index can be reached other than by falling through from the marker: no jump, GOSUB, handler
  // or trap target and no GOSUB return point lies there. Then the frame's statement is that marker
  // whenever the call runs, and the inline call leaves it to be read from the return index.
  void mark_calls_after_markers() {
    const std::size_t n = code_.size();
    std::vector<bool> entry(n + 1, false);
    const auto enter = [&](std::uint64_t t) {
      if (t < entry.size()) entry[t] = true;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const Instr& in = code_[i];
      switch (in.op) {
        case Op::Jump: case Op::JumpIfFalse: case Op::JumpIfTrue: case Op::RetGosubTo: case Op::OnErrorLocal:
        case Op::ResumeLabel:
          enter(in.u32(0));
          break;
        case Op::Gosub:
          enter(in.u32(0));
          enter(i + 1);
          break;
        case Op::OnJump:
          if (in.u16(0) < program_.jump_tables.size())
            for (const std::uint32_t t : program_.jump_tables[in.u16(0)].targets) enter(t);
          enter(i + 1);  // ON ... GOSUB comes back here
          break;
        default: break;
      }
    }
    // The module handlers and the traps run in procedure 0, whatever procedure sets them.
    if (!program_.procedures.empty() && &code_ == &program_.procedures[0].code)
      for (const Procedure& p : program_.procedures)
        for (const Instr& in : p.code) {
          if (in.op == Op::OnErrorGoto) enter(in.u32(0));
          else if (in.op == Op::TrapDefine) enter(in.u32(1));
        }
    std::int64_t marker = kNone;  // the last Stmt, or kNone after an InitStmt
    bool reached_otherwise = false;  // an entry lies after it
    for (std::size_t i = 0; i < n; ++i) {
      const Op op = code_[i].op;
      if (op == Op::Stmt || op == Op::InitStmt) {
        marker = op == Op::Stmt ? static_cast<std::int64_t>(i) : kNone;
        reached_otherwise = false;
        continue;
      }
      reached_otherwise = reached_otherwise || entry[i];
      if (op != Op::Call || out_.code[i].op != FastOp::Call || marker == kNone ||
          out_.code[static_cast<std::size_t>(marker)].op != FastOp::Stmt)
        continue;
      FastCode& call = out_.code[i];
      call.y = static_cast<std::uintptr_t>(marker) + 1;
      if (reached_otherwise || entry[i + 1]) continue;
      call.sub |= kCallAfterMarker;
      // A CallArgs that makes this call's arguments.
      for (std::size_t j = static_cast<std::size_t>(marker) + 1; j < i; ++j)
        if (out_.code[j].op == FastOp::CallArgs && j + out_.code[j].b == i) out_.code[j].sub |= kCallAfterMarker;
    }
  }

  // ---- the room of the operand stack ----

  // The burst loop checks the room of the operand stack (and the work budget) at every record that
  // always passes a check point: jumps, calls, returns and the general path. Between two such
  // records it pushes at most one value per record run; a straight line of code that would push
  // more than half the reserved room without one gets a record through the general path.
  static bool always_checks(FastOp op) {
    switch (op) {
      case FastOp::Jump: case FastOp::JumpIfFalse: case FastOp::JumpIfTrue: case FastOp::Call:
      case FastOp::RetFn: case FastOp::RetProc: case FastOp::Gosub: case FastOp::RetGosub:
      case FastOp::CallStay: case FastOp::CallLeave:
        return true;
      default: return false;
    }
  }
  static std::size_t pushes(FastOp op) {
    switch (op) {
      case FastOp::PushInt: case FastOp::PushLng: case FastOp::PushSng: case FastOp::PushDbl:
      case FastOp::PushCur: case FastOp::PushStr: case FastOp::Dup: case FastOp::LoadLocal:
      case FastOp::LoadGlobal: case FastOp::LoadArr: case FastOp::MakeRefLocal: case FastOp::MakeRefGlobal:
      case FastOp::LoadRef:
        return 1;
      default: return 0;
    }
  }
  void mark_room_checks() {
    forced_.assign(code_.size(), false);
    std::size_t pushed = 0;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      FastCode& c = out_.code[i];
      if (pushed + pushes(c.op) > kStackRoom / 2) {
        c.op = FastOp::CallStay;
        c.set_base(FastOp::CallStay);
        forced_[i] = true;
      }
      pushed = always_checks(c.op) ? 0 : pushed + pushes(c.op);
    }
  }

  // ---- stack forms ----

  // A call's argument made by instruction j as a CallArgs word; 0 for any other instruction.
  std::uintptr_t argument_word(std::size_t j) const {
    if (j >= code_.size() || forced_[j]) return 0;
    const std::uintptr_t index = static_cast<std::uintptr_t>(code_[j].u16(0)) << 3;
    switch (op_at(j)) {
      case Op::LoadLocal: case Op::LoadGlobal: return variable_word(j);
      case Op::MakeRefLocal: return index | kArgumentRef | kOperandLocal;
      case Op::MakeRefGlobal: return index | kArgumentRef;
      default: return 0;
    }
  }
  // The number of arguments (1 or 2) of a call whose arguments are made by the instructions from i
  // on, each by one of them, and which may be run inline; 0 if there is none.
  std::size_t call_arguments(std::size_t i) const {
    for (std::size_t n = 1; n <= 2; ++n) {
      if (argument_word(i + n - 1) == 0) return 0;
      const std::size_t at = i + n;
      if (at < code_.size() && out_.code[at].op == FastOp::Call && code_[at].u8(1) == n &&
          n <= program_.procedures[code_[at].u16(0)].local_types.size())
        return n;
    }
    return 0;
  }

  // Whether instruction j is a call of one argument that may be run inline.
  bool single_argument_call(std::size_t j) const {
    return j < code_.size() && out_.code[j].op == FastOp::Call && code_[j].u8(1) == 1 &&
           !program_.procedures[code_[j].u16(0)].local_types.empty();
  }

  void stack_form(std::size_t i) {
    FastCode& c = out_.code[i];
    std::uint8_t kind = 0;
    if (const std::size_t n = call_arguments(i)) {
      // The arguments go straight into the callee's slots; the plain fields of the first
      // instruction stay for the fallback.
      c.op = FastOp::CallArgs;
      len_[i] = n + 1;
      c.b = static_cast<std::uint32_t>(n);
      c.y = argument_word(i);
      c.z = n > 1 ? argument_word(i + 1) : 0;
    } else if (op_at(i) == Op::SetErl && op_at(i + 1) == Op::Source && op_at(i + 2) == Op::Stmt) {
      // ERL's line; the position is the plain Stmt record's, two after it.
      c.op = FastOp::StmtTriple;
      len_[i] = 3;
      c.c = code_[i].u32(0);
    } else if (variable_word(i) != 0 && variable_word(i + 1) != 0 &&
               (op_at(i) == Op::LoadLocal || op_at(i) == Op::LoadGlobal) &&
               (op_at(i + 1) == Op::LoadLocal || op_at(i + 1) == Op::LoadGlobal)) {
      c.op = FastOp::Load2;
      len_[i] = 2;
      c.x = variable_word(i);
      c.y = variable_word(i + 1);
    } else if (op_at(i) == Op::PushLng && arith_i4(op_at(i + 1), kind)) {
      c.op = offset(FastOp::OpConstAddI4, kind);
      len_[i] = 2;
      c.imm.i = code_[i].i32(0);
    } else if (arith_i4(op_at(i), kind) && kind <= kMul &&
               (op_at(i + 1) == Op::StoreLocal || op_at(i + 1) == Op::StoreGlobal)) {
      c.op = offset(FastOp::OpStoreAddI4, kind);
      len_[i] = 2;
      c.z = variable_word(i + 1);
    } else if (op_at(i) == Op::PushDbl && arith_r8(op_at(i + 1), kind)) {
      c.op = FastOp::OpConstR8;
      len_[i] = 2;
      c.sub = kind;
      c.imm.d = code_[i].f64(0);
    } else if (arith_r8(op_at(i), kind) && kind <= kMul &&
               (op_at(i + 1) == Op::StoreLocal || op_at(i + 1) == Op::StoreGlobal)) {
      c.op = FastOp::OpStoreR8;
      len_[i] = 2;
      c.sub = kind;
      c.z = variable_word(i + 1);
    }
  }

  // ---- chains of register forms ----

  // An operand of a chain record before the chain's mode and temporaries are chosen.
  struct Word {
    enum class Kind : std::uint8_t { None, Local, Ref, Global, Constant, Temporary, Push, Argument } kind = Kind::None;
    std::uint32_t index = 0;  // slot, global or temporary
    // A constant: its kind (Int, Lng or Dbl) and value.
    Value::Kind constant_kind = Value::Kind::Empty;
    std::int64_t integer = 0;
    double real = 0;

    static Word of(Kind kind, std::uint32_t index = 0) { return {kind, index, Value::Kind::Empty, 0, 0}; }
    static Word integer_constant(Value::Kind kind, std::int64_t v) { return {Kind::Constant, 0, kind, v, 0}; }
    static Word real_constant(double v) { return {Kind::Constant, 0, Value::Kind::Dbl, 0, v}; }
    Value constant() const {
      switch (constant_kind) {
        case Value::Kind::Int: return Value::i2(static_cast<std::int16_t>(integer));
        case Value::Kind::Lng: return Value::i4(static_cast<std::int32_t>(integer));
        default: return Value::r8(real);
      }
    }
  };
  // What an instruction of the chain left on the operand stack, as the chain sees it.
  struct Operand {
    Word word;
    bool array = false;          // a LoadArr's place: only an element instruction takes it
    std::int64_t producer = -1;  // a temporary: the chain record that writes it
  };
  // A chain record before emission: the L row of its form.
  struct Pending {
    FastOp form = FastOp::EndOfCode;
    Word x, y, z;
    Word r;  // an RPair form's inner right operand, when it is no constant
    std::uint8_t sub = 0;
    decltype(FastCode::imm) imm{};
    std::int64_t taken = kNone;  // a jump's target instruction
  };

  // The register form of a binary instruction: the L rows of its forms.
  struct Binary {
    FastOp general;
    FastOp with_constant;
    Value::Kind constant_kind;  // a constant right operand of this kind becomes the immediate
    bool compare;
  };
  static FastOp row(FastOp form, int n) { return offset(form, kOperandModes * n); }
  static std::optional<Binary> binary_of(Op op) {
    using K = Value::Kind;
    const auto i4 = [](int n) { return Binary{row(FastOp::RAddI4L, n), row(FastOp::RAddI4KL, n), K::Lng, false}; };
    const auto i2 = [](int n) { return Binary{row(FastOp::RAddI2L, n), row(FastOp::RAddI2KL, n), K::Int, false}; };
    const auto r8 = [](int n) { return Binary{row(FastOp::RAddR8L, n), row(FastOp::RAddR8KL, n), K::Dbl, false}; };
    switch (op) {
      case Op::AddI4: return i4(0);
      case Op::SubI4: return i4(1);
      case Op::MulI4: return i4(2);
      case Op::ModI4: return i4(3);
      case Op::IDivI4: return i4(4);
      case Op::AndI4: return i4(5);
      case Op::OrI4: return i4(6);
      case Op::XorI4: return i4(7);
      case Op::CmpI4: return Binary{FastOp::RCmpI4L, FastOp::RCmpI4KL, K::Lng, true};
      case Op::AddI2: return i2(0);
      case Op::SubI2: return i2(1);
      case Op::MulI2: return i2(2);
      case Op::ModI2: return i2(3);
      case Op::IDivI2: return i2(4);
      case Op::AndI2: return i2(5);
      case Op::OrI2: return i2(6);
      case Op::XorI2: return i2(7);
      case Op::CmpI2: return Binary{FastOp::RCmpI2L, FastOp::RCmpI2KL, K::Int, true};
      case Op::AddR8: return r8(0);
      case Op::SubR8: return r8(1);
      case Op::MulR8: return r8(2);
      case Op::DivR8: return r8(3);
      case Op::CmpR8: return Binary{FastOp::RCmpR8L, FastOp::RCmpR8KL, K::Dbl, true};
      default: return std::nullopt;
    }
  }
  static std::optional<FastOp> unary_of(Op op) {
    switch (op) {
      case Op::ConvI4R8: return FastOp::RConvI4R8L;
      case Op::ConvI2R8: return FastOp::RConvI2R8L;
      case Op::ConvI2I4: return FastOp::RConvI2I4L;
      default: return std::nullopt;
    }
  }
  // The compare-and-jump of a comparison's L row.
  static std::optional<FastOp> jump_of(FastOp compare) {
    switch (compare) {
      case FastOp::RCmpI4L: return FastOp::RJumpI4L;
      case FastOp::RCmpI4KL: return FastOp::RJumpI4KL;
      case FastOp::RCmpI2L: return FastOp::RJumpI2L;
      case FastOp::RCmpI2KL: return FastOp::RJumpI2KL;
      case FastOp::RCmpR8L: return FastOp::RJumpR8L;
      case FastOp::RCmpR8KL: return FastOp::RJumpR8KL;
      default: return std::nullopt;
    }
  }

  Word variable(std::size_t j) const {
    const Instr& in = code_[j];
    switch (in.op) {
      case Op::LoadLocal: case Op::StoreLocal: return Word::of(Word::Kind::Local, in.u16(0));
      case Op::LoadRef: case Op::StoreRef: return Word::of(Word::Kind::Ref, in.u16(0));
      case Op::LoadGlobal: case Op::StoreGlobal: return Word::of(Word::Kind::Global, in.u16(0));
      case Op::LoadArr: return Word::of(in.flag(0) ? Word::Kind::Global : Word::Kind::Local, in.u16(1));
      default: return {};
    }
  }

  // A chain of register forms for the expression statement that starts at instruction i: it must
  // end in a store to a variable or an array element, a conditional jump, or with its one result
  // pushed before an instruction the chain does not take; no operand of it may come from below.
  bool chain(std::size_t i) {
    constexpr std::size_t kMaxLength = 48;
    std::vector<Operand> stack;
    std::vector<Pending> recs;
    std::size_t j = i;
    bool complete = false;
    const auto last_made = [&](const Operand& o) {
      return !o.array && o.word.kind == Word::Kind::Temporary && o.producer == static_cast<std::int64_t>(recs.size()) - 1;
    };
    const auto push_result = [&](Pending rec) {
      rec.z = Word::of(Word::Kind::Temporary, static_cast<std::uint32_t>(stack.size()));
      if (rec.form == FastOp::RElemLoadL) rec.sub = 1;  // a temporary takes scalars only
      recs.push_back(std::move(rec));
      stack.push_back({recs.back().z, false, static_cast<std::int64_t>(recs.size()) - 1});
    };
    const auto pop = [&](Operand& out) {
      if (stack.empty()) return false;
      out = std::move(stack.back());
      stack.pop_back();
      return true;
    };
    // The last record writes the place itself, or a move does.
    const auto store = [&](Word dst) {
      Operand v;
      if (!pop(v) || v.array) return false;
      if (last_made(v)) {
        recs.back().z = std::move(dst);
        if (recs.back().form == FastOp::RElemLoadL) recs.back().sub = 0;
      } else {
        Pending m;
        m.form = FastOp::RMoveL;
        m.x = std::move(v.word);
        m.z = std::move(dst);
        recs.push_back(std::move(m));
      }
      return stack.empty();
    };

    for (; j < code_.size() && j - i < kMaxLength && !complete; ++j) {
      const Instr& in = code_[j];
      if (stack.size() >= kChainTemporaries) return false;
      switch (in.op) {
        case Op::LoadLocal: case Op::LoadGlobal: case Op::LoadRef:
          stack.push_back({variable(j), false, -1});
          continue;
        case Op::PushInt: stack.push_back({Word::integer_constant(Value::Kind::Int, in.i16(0)), false, -1}); continue;
        case Op::PushLng: stack.push_back({Word::integer_constant(Value::Kind::Lng, in.i32(0)), false, -1}); continue;
        case Op::PushDbl: stack.push_back({Word::real_constant(in.f64(0)), false, -1}); continue;
        case Op::LoadArr: stack.push_back({variable(j), true, -1}); continue;
        case Op::StoreLocal: case Op::StoreGlobal: case Op::StoreRef:
          if (!store(variable(j))) return false;
          complete = true;
          continue;
        case Op::JumpIfFalse: case Op::JumpIfTrue: {
          Operand v;
          if (stack.size() != 1 || !pop(v) || v.array) return false;
          const std::uint8_t when = in.op == Op::JumpIfTrue ? kJumpWhenTrue : 0;
          const auto jump = jump_of(recs.empty() ? FastOp::EndOfCode : recs.back().form);
          if (last_made(v) && jump) {
            recs.back().form = *jump;
            // An integer test jumps when its mask holds: a jump when false holds the other results.
            const bool real = *jump == FastOp::RJumpR8L || *jump == FastOp::RJumpR8KL;
            if (real || when != 0) recs.back().sub |= when;
            else recs.back().sub = static_cast<std::uint8_t>(~recs.back().sub & 0b111);
            recs.back().z = {};
            recs.back().taken = in.u32(0);
          } else {
            Pending t;
            t.form = FastOp::RJumpTruthL;
            t.x = std::move(v.word);
            t.sub = when;
            t.taken = in.u32(0);
            recs.push_back(std::move(t));
          }
          complete = true;
          continue;
        }
        case Op::RetFn:
          // A function's result straight from its variable.
          if (recs.empty() && stack.size() == 1 && !stack.back().array) {
            Pending r;
            r.form = FastOp::RRetFnL;
            r.x = std::move(stack.back().word);
            stack.pop_back();
            recs.push_back(std::move(r));
            complete = true;
            continue;
          }
          break;
        case Op::LoadElem: case Op::StoreElem: {
          if (in.u8(0) != 1) return false;
          const bool storing = in.op == Op::StoreElem;
          Operand value, subscript, array;
          if (storing && (!pop(value) || value.array)) return false;
          if (!pop(subscript) || subscript.array || !pop(array) || !array.array) return false;
          Pending e;
          e.form = storing ? FastOp::RElemStoreL : FastOp::RElemLoadL;
          e.x = std::move(array.word);
          e.y = std::move(subscript.word);
          if (storing) {
            e.z = std::move(value.word);
            recs.push_back(std::move(e));
            if (!stack.empty()) return false;
            complete = true;
          } else {
            push_result(std::move(e));
          }
          continue;
        }
        default: break;
      }
      if (const auto b = binary_of(in.op)) {
        Operand right, left;
        if (!pop(right) || !pop(left) || left.array || right.array) return false;
        Pending r;
        r.x = std::move(left.word);
        if (right.word.kind == Word::Kind::Constant && right.word.constant_kind == b->constant_kind) {
          r.form = b->with_constant;
          if (b->constant_kind == Value::Kind::Dbl) r.imm.d = right.word.real;
          else r.imm.i = right.word.integer;
        } else {
          r.form = b->general;
          r.y = std::move(right.word);
        }
        if (b->compare) r.sub = compare_mask(in.cmp(0));
        push_result(std::move(r));
        continue;
      }
      if (const auto u = unary_of(in.op)) {
        Operand v;
        if (!pop(v) || v.array) return false;
        Pending r;
        r.form = *u;
        r.x = std::move(v.word);
        push_result(std::move(r));
        continue;
      }
      // An instruction the chain does not take: its one result, made by its last record, is pushed.
      if (stack.size() == 1 && last_made(stack.back())) {
        recs.back().z = Word::of(single_argument_call(j) ? Word::Kind::Argument : Word::Kind::Push);
        if (recs.back().form == FastOp::RElemLoadL) recs.back().sub = 0;
        complete = true;
      }
      break;
    }
    if (!complete || recs.empty()) return false;
    fuse_pairs(recs);
    emit_chain(i, j - i, recs);
    return true;
  }

  // An R8 operation of a chain record (its kind: 0 add, 1 sub, 2 mul, 3 div), and whether its
  // right operand is the immediate.
  static bool r8_operation(const Pending& p, int& kind, bool& with_constant) {
    const int g = static_cast<int>(p.form) - static_cast<int>(FastOp::RAddR8L);
    const int k = static_cast<int>(p.form) - static_cast<int>(FastOp::RAddR8KL);
    if (g >= 0 && g < 4 * kOperandModes && g % kOperandModes == 0) {
      kind = g / kOperandModes;
      with_constant = false;
      return true;
    }
    if (k >= 0 && k < 4 * kOperandModes && k % kOperandModes == 0) {
      kind = k / kOperandModes;
      with_constant = true;
      return true;
    }
    return false;
  }
  static bool same_temporary(const Word& a, const Word& b) {
    return a.kind == Word::Kind::Temporary && b.kind == Word::Kind::Temporary && a.index == b.index;
  }

  // Two R8 records where the second takes the first one's result (a temporary) become one RPair
  // record; a ConvI4R8 that makes the first one's left operand, or the second one's operand, is
  // taken in too. The temporaries they no longer write are read by nothing else.
  void fuse_pairs(std::vector<Pending>& recs) {
    std::vector<Pending> out;
    // The outer record o over t (the inner result): its kind, the side of t, its other operand.
    const auto outer = [](const Pending& o, const Word& t, int& kind, bool& right, Word& w) {
      bool with_constant = false;
      if (!r8_operation(o, kind, with_constant)) return false;
      if (same_temporary(o.x, t)) {
        right = false;
        w = with_constant ? Word::real_constant(o.imm.d) : o.y;
        return true;
      }
      if (!with_constant && same_temporary(o.y, t)) {
        right = true;
        w = o.x;
        return true;
      }
      return false;
    };
    for (std::size_t k = 0; k < recs.size();) {
      const Pending& a = recs[k];
      const bool convert = a.form == FastOp::RConvI4R8L;
      int inner_kind = 0, outer_kind = 0;
      bool inner_constant = false, right = false;
      Word w;
      Pending p;
      std::size_t used = 0;
      // Conversion, inner, outer.
      if (convert && k + 2 < recs.size() && r8_operation(recs[k + 1], inner_kind, inner_constant) &&
          same_temporary(recs[k + 1].x, a.z) && outer(recs[k + 2], recs[k + 1].z, outer_kind, right, w)) {
        p.x = a.x;
        p.sub = kPairConvert | kPairInner;
        used = 3;
      } else if (k + 1 < recs.size() && r8_operation(a, inner_kind, inner_constant) &&
                 outer(recs[k + 1], a.z, outer_kind, right, w)) {
        p.x = a.x;
        p.sub = kPairInner;
        used = 2;
      } else if (convert && k + 1 < recs.size() && outer(recs[k + 1], a.z, outer_kind, right, w)) {
        p.x = a.x;
        p.sub = kPairConvert;
        used = 2;
      }
      if (used == 0) {
        out.push_back(std::move(recs[k]));
        ++k;
        continue;
      }
      const Pending& in = recs[k + used - 2];
      if ((p.sub & kPairInner) != 0) {
        p.sub |= static_cast<std::uint8_t>(inner_kind);
        if (inner_constant) {
          p.sub |= kPairConstant;
          p.imm.d = in.imm.d;
        } else {
          p.r = in.y;
        }
      }
      if (right) p.sub |= kPairRight;
      const Pending& o = recs[k + used - 1];
      p.form = row(FastOp::RPairAddR8L, outer_kind);
      p.y = std::move(w);
      p.z = o.z;
      p.taken = o.taken;
      out.push_back(std::move(p));
      k += used;
    }
    recs = std::move(out);
  }

  // The chain's first record replaces instruction i's (keeping its own form for the fallback); the
  // others go after the code.
  void emit_chain(std::size_t i, std::size_t covered, std::vector<Pending>& recs) {
    // Temporaries in the frame's slots unless a variable of the chain is a global.
    bool fixed_temporaries = false;
    for (const Pending& r : recs)
      for (const Word* w : {&r.x, &r.y, &r.z})
        if (w->kind == Word::Kind::Global) fixed_temporaries = true;
    const std::size_t locals = procedure_locals_;
    const FastOp own = out_.code[i].base();
    for (std::size_t k = 0; k < recs.size(); ++k) {
      Pending& p = recs[k];
      bool any_local = false, any_fixed = false, any_ref = false, any_push = false;
      // The words, tagged; the mode from what they name.
      const auto word = [&](const Word& w) -> std::uintptr_t {
        using K = Word::Kind;
        switch (w.kind) {
          case K::None: return 0;
          case K::Local: any_local = true; return local_word(w.index);
          case K::Ref: any_ref = true; return local_word(w.index) | kOperandRef;
          case K::Global: any_fixed = true; return global_word(static_cast<std::uint16_t>(w.index));
          case K::Constant: any_fixed = true; return constant_word(w.constant());
          case K::Temporary:
            if (fixed_temporaries) {
              any_fixed = true;
              return temp_word(w.index);
            }
            any_local = true;
            frame_temporaries_ = std::max<std::size_t>(frame_temporaries_, w.index + 1);
            return local_word(static_cast<std::uint32_t>(locals + w.index));
          case K::Push: any_push = true; return kOperandPush;
          case K::Argument: any_push = true; return kOperandPush | kOperandArgument;
        }
        return 0;
      };
      FastCode r;
      r.x = word(p.x);
      r.y = word(p.y);
      r.z = word(p.z);
      r.sub = p.sub;
      r.imm = p.imm;
      std::uintptr_t inner_right = 0;
      const bool pair_word = p.r.kind != Word::Kind::None;
      if (pair_word) inner_right = word(p.r);
      OperandMode mode = OperandMode::Mixed;
      if (!any_ref && !any_push && !(any_local && any_fixed)) {
        mode = any_fixed ? OperandMode::Fixed : OperandMode::Local;
        // Untagged words: local offsets without their tag.
        for (std::uintptr_t* w : {&r.x, &r.y, &r.z, &inner_right}) *w &= ~kOperandFlags;
      } else if (any_ref && !any_push && !any_fixed) {
        // Local slots, a parameter's tagged as one that may hold a Ref; the words stay those of
        // mode M, whose handler runs the forms that have no handler of this mode.
        mode = OperandMode::LocalRef;
      }
      if (pair_word) r.imm.i = static_cast<std::int64_t>(inner_right);
      r.op = offset(p.form, static_cast<int>(mode));
      r.a = static_cast<std::uint32_t>(i);
      r.set_base(own);
      const std::size_t at = k == 0 ? i : out_.code.size();
      if (k > 0) {
        out_.code.push_back(r);
        next_index_.push_back(kNone);
        z_index_.push_back(kNone);
      } else {
        out_.code[i] = r;
        len_[i] = covered;
      }
      // The successor: the next record of the chain, or the instruction after the chain.
      const bool last = k + 1 == recs.size();
      next_index_[at] = last ? static_cast<std::int64_t>(i + covered) : static_cast<std::int64_t>(out_.code.size());
      if (!last && k > 0) out_.code[at].b = 1;  // the next record is the one after it
      if (p.taken != kNone) z_index_[at] = p.taken;
    }
  }

  // ---- jumps onto a compare-and-jump ----

  // A Jump whose target is a compare-and-jump of one record makes the test itself: taken and not
  // taken both go where the target's record goes. Its own form stays the Jump.
  void thread_jump(std::size_t i) {
    FastCode& c = out_.code[i];
    if (c.op != FastOp::Jump) return;
    const std::size_t t = static_cast<std::size_t>(next_index_[i]);
    const FastCode& target = out_.code[t];
    const bool test = target.op >= FastOp::RJumpI4L && target.op <= FastOp::RJumpTruthR && target.base() != FastOp::StmtTriple;
    if (!test || next_index_[t] != static_cast<std::int64_t>(t + len_[t])) return;
    FastCode copy = target;
    // Its fallback is the target's: the Jump has been made, the test's first instruction runs.
    copy.set_base(FastOp::Jump);
    c = copy;
    len_[i] = 1;
    next_index_[i] = next_index_[t];
    z_index_[i] = z_index_[t];
  }

  // An increment of a variable by a constant, made by a chain of one record, whose successor is a
  // compare-and-jump of one record of that variable against a constant (the NEXT of a FOR and the
  // test it jumps back to): one record does both. Its fallback is the increment's, and the test
  // after a successful increment never falls back (the variable holds a Lng then).
  void fuse_step(std::size_t i) {
    FastCode& c = out_.code[i];
    const bool local = c.op == FastOp::RAddI4KL || c.op == FastOp::RAddI2KL;
    const bool i2 = c.op == FastOp::RAddI2KL || c.op == FastOp::RAddI2KA;
    if ((!local && c.op != FastOp::RAddI4KA && c.op != FastOp::RAddI2KA) || c.x != c.z || c.a != i) return;
    const std::int64_t n = next_index_[i];
    if (n != static_cast<std::int64_t>(i + len_[i])) return;
    const FastCode& t = out_.code[static_cast<std::size_t>(n)];
    const FastOp test = i2 ? (local ? FastOp::RJumpI2KL : FastOp::RJumpI2KA) : (local ? FastOp::RJumpI4KL : FastOp::RJumpI4KA);
    if (t.op != test || t.x != c.x) return;
    FastCode r = c;
    r.op = i2 ? (local ? FastOp::RStepI2KL : FastOp::RStepI2KA) : (local ? FastOp::RStepI4KL : FastOp::RStepI4KA);
    r.y = static_cast<std::uintptr_t>(c.imm.i);  // the step
    // The limit, as the one comparison the step makes with its new value v (64 bits): a loop that
    // counts up (Gt) ends once v >= limit + 1; any other test is taken in full once v >=
    // INT64_MIN + the limit's low 32 bits, which every v is, and finds the limit in those bits.
    const std::int32_t limit = i2 ? static_cast<std::int16_t>(t.imm.i) : static_cast<std::int32_t>(t.imm.i);
    r.imm.i = t.sub == compare_mask(CmpOp::Gt)
                  ? std::int64_t{limit} + 1
                  : std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(static_cast<std::uint32_t>(limit));
    r.sub = t.sub;
    z_index_[i] = z_index_[static_cast<std::size_t>(n)];
    next_index_[i] = next_index_[static_cast<std::size_t>(n)];
    c = r;
  }

  // A statement marker whose statement starts with a register form runs as that form, marked
  // (see markable in fast_code.h).
  void mark(std::size_t i) {
    FastCode& m = out_.code[i];
    const std::size_t s = i + 3;
    if (m.op != FastOp::StmtTriple || s >= code_.size()) return;
    const FastCode& form = out_.code[s];
    // The form's own record: a chain's first one or a step (not a jump's copy of another's), or a
    // call's (which stands only at its own index).
    if (!markable(form.op) || (form.op != FastOp::CallArgs && form.a != s)) return;
    FastCode r = form;
    r.set_base(FastOp::StmtTriple);
    r.c = m.c;
    next_index_[i] = next_index_[s];
    z_index_[i] = z_index_[s];
    m = r;
  }

  // A marked element store whose successor is a marked FOR step of the same mode (a statement
  // and the NEXT after it) runs both: its record becomes the fused one, the step's record stays
  // where it is, and each statement's other ways go through the two records' own handlers.
  void fuse_store_step(std::size_t i) {
    FastCode& m = out_.code[i];
    const bool local = m.op == FastOp::RElemStoreL;
    if (m.base() != FastOp::StmtTriple || (!local && m.op != FastOp::RElemStoreA) || next_index_[i] == kNone) return;
    const auto n = static_cast<std::size_t>(next_index_[i]);
    const FastCode& s = out_.code[n];
    if (s.base() != FastOp::StmtTriple || s.op != (local ? FastOp::RStepI4KL : FastOp::RStepI4KA)) return;
    m.op = local ? FastOp::RElemStepL : FastOp::RElemStepA;
  }

  void link() {
    FastCode* base = out_.code.data();
    for (std::size_t i = 0; i < out_.code.size(); ++i) {
      if (next_index_[i] != kNone) out_.code[i].next = base + next_index_[i];
      if (z_index_[i] != kNone) out_.code[i].z = reinterpret_cast<std::uintptr_t>(base + z_index_[i]);
    }
  }

  const Program& program_;
  const std::vector<Instr>& code_;
  const std::size_t procedure_locals_;
  std::size_t frame_temporaries_ = 0;
  const FastEnv& env_;
  FastProc& out_;
  std::vector<std::int64_t> next_index_;
  std::vector<std::int64_t> z_index_;
  // Instructions covered by the record at each instruction's index.
  std::vector<std::size_t> len_;
  std::vector<bool> forced_;
};

}  // namespace

void decode_fast(const Program& program, const Procedure& procedure, const FastEnv& env, FastProc& out) {
  Decoder(program, procedure, env, out).run();
}

}  // namespace kqvm
