// Expression statements run as chains of register forms over locals, globals and constants: the
// results, the errors with their ERL and RESUME NEXT, the comparisons at their boundaries and jumps
// into a chain's middle must be those of the plain instructions (KQ_VM_PLAIN=1 also compares both
// runs in full).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;

enum class Ty { I4, I2, R8 };

const char* type_name(Ty t) { return t == Ty::I4 ? "Lng" : t == Ty::I2 ? "Int" : "Dbl"; }
const char* push_of(Ty t) { return t == Ty::I4 ? "PushLng" : t == Ty::I2 ? "PushInt" : "PushDbl"; }
const char* suffix(Ty t) { return t == Ty::I4 ? "I4" : t == Ty::I2 ? "I2" : "R8"; }

std::string number(Ty t, double v) {
  if (t != Ty::R8) return std::to_string(static_cast<std::int64_t>(v));
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Whether the programs below give their statements a source position (SetErl; Source; Stmt), so
// that a statement starting with a register form runs it marked (the marker's work on its record).
bool g_marked = false;

// The statement marker of line n.
std::string marker(int n) {
  const std::string l = std::to_string(n);
  return "  SetErl " + l + (g_marked ? "\n  Source \"t.bas\" 3" : "") + "\n  Stmt " + l + "\n";
}

// Runs body for programs without and with the source positions.
template <class F>
void with_and_without_positions(F body) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    g_marked = marked;
    body();
  }
  g_marked = false;
}

// Whether the record at the marker before instruction i (the Stmt) runs it marked, when the
// programs have source positions.
bool marked_as_expected(const FastProc& fast, std::size_t i) {
  if (!g_marked) return true;
  return i >= 2 && fast.code[i - 2].base() == FastOp::StmtTriple && markable(fast.code[i - 2].op);
}

// Where the operands a, b and the result r of `r = a op b` live.
enum class Place { Locals, Globals, Mixed, Constant };
const Place kPlaces[] = {Place::Locals, Place::Globals, Place::Mixed, Place::Constant};

struct Names {
  std::string load_a, load_b, store_r, load_r;
};

Names names_of(Place p, Ty t, double b) {
  switch (p) {
    case Place::Locals: return {"LoadLocal la", "LoadLocal lb", "StoreLocal lr", "LoadLocal lr"};
    case Place::Globals: return {"LoadGlobal ga", "LoadGlobal gb", "StoreGlobal gr", "LoadGlobal gr"};
    case Place::Mixed: return {"LoadLocal la", "LoadGlobal gb", "StoreLocal lr", "LoadLocal lr"};
    case Place::Constant: return {"LoadGlobal ga", std::string(push_of(t)) + " " + number(t, b), "StoreLocal lr", "LoadLocal lr"};
  }
  return {};
}

// The program: ON ERROR GOTO a handler that notes ERR and ERL and resumes next; line 2 sets a and b
// (a text in a when `a_text`), line 3 is the expression statement `body`, line 4 notes that it went
// on and copies r into the global `out`. Globals: 0 ga, 1 gb, 2 gr, 3 code, 4 line, 5 after, 6 out.
std::string program(Ty t, Place p, double a, double b, bool a_text, const std::string& body) {
  const std::string ty = type_name(t);
  const std::string a_ty = a_text ? "Empty" : ty;
  const Names n = names_of(p, t, b);
  std::string s = ".source \"t.bas\"\n.global ga " + a_ty + "\n.global gb " + ty + "\n.global gr " + ty +
                  "\n.global code Lng\n.global line Lng\n.global after Lng\n.global out " + ty +
                  "\n.proc main\n  .local la " + a_ty + "\n  .local lb " + ty + "\n  .local lr " + ty + "\n";
  s += "  Stmt 1\n  OnErrorGoto handler\n  SetErl 2\n  Stmt 2\n";
  const std::string push_a = a_text ? "PushStr \"x\"" : std::string(push_of(t)) + " " + number(t, a);
  s += "  " + push_a + "\n  StoreLocal la\n  " + push_a + "\n  StoreGlobal ga\n";
  s += std::string("  ") + push_of(t) + " " + number(t, b) + "\n  StoreLocal lb\n  " + push_of(t) + " " + number(t, b) +
       "\n  StoreGlobal gb\n";
  s += marker(3);
  std::string expanded = body;
  for (const auto& [key, with] : {std::pair<std::string, std::string>{"A", n.load_a}, {"B", n.load_b}, {"R", n.store_r}}) {
    for (std::size_t at = 0; (at = expanded.find("<" + key + ">", at)) != std::string::npos;)
      expanded.replace(at, key.size() + 2, with);
  }
  s += expanded;
  s += marker(4) + "  PushLng 1\n  StoreGlobal after\n  " + n.load_r + "\n  StoreGlobal out\n  End\n";
  s += "handler:\n  Stmt 10\n  LoadErr\n  StoreGlobal code\n  LoadErl\n  StoreGlobal line\n  ResumeNext\n.end\n";
  return s;
}

// The reference semantics: the value, or the error code.
struct Expected {
  double value = 0;
  int error = 0;
};

Expected reference(const std::string& op, Ty t, double a, double b) {
  if (t == Ty::R8) {
    double v = 0;
    if (op == "Add") v = a + b;
    else if (op == "Sub") v = a - b;
    else if (op == "Mul") v = a * b;
    else {
      if (b == 0) return {0, 11};
      v = a / b;
    }
    if (std::isinf(v)) return {0, 6};
    return {v, 0};
  }
  const auto x = static_cast<std::int64_t>(a), y = static_cast<std::int64_t>(b);
  std::int64_t v = 0;
  if (op == "Add") v = x + y;
  else if (op == "Sub") v = x - y;
  else if (op == "Mul") v = x * y;
  else if (op == "And") v = x & y;
  else if (op == "Or") v = x | y;
  else if (op == "Xor") v = x ^ y;
  else {
    if (y == 0) return {0, 11};
    v = op == "Mod" ? x % y : x / y;
  }
  const std::int64_t lo = t == Ty::I4 ? INT32_MIN : INT16_MIN, hi = t == Ty::I4 ? INT32_MAX : INT16_MAX;
  if (v < lo || v > hi) return {0, 6};
  return {static_cast<double>(v), 0};
}

double as_number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_i2();
    case Value::Kind::Lng: return v.as_i4();
    case Value::Kind::Dbl: return v.as_r8();
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

// An assembled program whose procedures can be decoded as the fast interpreter decodes them; the
// globals and temporaries the records point into live as long as it does.
class Decoded {
 public:
  explicit Decoded(const std::string& source) : program_(load_program(testing::assemble_or_fail(source))) {
    if (program_) globals_.resize(program_->global_types.size());
  }
  bool loaded() const { return program_.ok(); }
  const Procedure& procedure(std::size_t p) const { return program_->procedures.at(p); }
  void decode(std::size_t p, FastProc& out) {
    decode_fast(*program_, procedure(p), FastEnv{globals_.data(), temporaries_}, out);
  }

 private:
  kqbase::Result<Program, LoadError> program_;
  std::vector<Value> globals_;
  Value temporaries_[kChainTemporaries];
};

// Whether the statement of line 3 starts with a register form in the decoded code of main.
bool runs_as_chain(const std::string& source) {
  Decoded d(source);
  if (!d.loaded()) return false;
  const Procedure& main = d.procedure(0);
  FastProc fast;
  d.decode(0, fast);
  for (std::size_t i = 0; i + 1 < main.code.size(); ++i) {
    if (main.code[i].op != Op::Stmt || main.code[i].u32(0) != 3) continue;
    const FastOp op = fast.code[i + 1].op;
    return op >= FastOp::RAddI4L && op <= FastOp::RRetFnR && marked_as_expected(fast, i);
  }
  return false;
}

// Runs the program and checks the result or the trapped error with its line, and that RESUME NEXT
// went on with line 4.
void expect_run(const std::string& source, const Expected& e, const std::string& what) {
  SCOPED_TRACE(what + "\n" + source);
  EXPECT_TRUE(runs_as_chain(source));
  Harness h(source);
  ASSERT_TRUE(h.loaded());
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(3).as_i4(), e.error);
  EXPECT_EQ(h.global(4).as_i4(), e.error != 0 ? 3 : 0);
  EXPECT_EQ(h.global(5).as_i4(), 1);
  // A failed statement leaves r as it was: 0.
  EXPECT_EQ(as_number(h.global(6)), e.error != 0 ? 0.0 : e.value);
}

// Runs the program in the plain form (then `check_plain` on its harness), then in the fast form
// under every slice budget up to `max_budget` (0: none): each run ends with the plain form's
// globals, an empty stack and, when `count_statements`, its statement count.
template <class F>
void expect_plain_results_under_budgets(const std::string& source, std::uint64_t max_budget, bool count_statements,
                                        F check_plain) {
  std::vector<Value> expected;
  std::uint32_t statements = 0;
  {
    Harness h(source);
    ASSERT_TRUE(h.loaded());
    h.vm().set_fast_form(false);
    ASSERT_EQ(h.run(), RunOutcome::ended());
    expected = h.vm().globals();
    statements = h.vm().statement_counter();
    check_plain(h);
  }
  for (std::uint64_t budget = 0; budget <= max_budget; ++budget) {
    Harness h(source);
    ASSERT_TRUE(h.loaded());
    if (budget > 0) h.vm().set_slice_budget(budget);
    EXPECT_EQ(h.run(), RunOutcome::ended()) << "budget " << budget;
    ASSERT_EQ(h.vm().globals().size(), expected.size());
    for (std::size_t g = 0; g < expected.size(); ++g)
      EXPECT_TRUE(testing::same_value(h.vm().globals()[g], expected[g])) << "budget " << budget << " global " << g;
    if (count_statements) {
      EXPECT_EQ(h.vm().statement_counter(), statements) << "budget " << budget;
    }
    EXPECT_EQ(h.vm().stack().size(), 0u) << "budget " << budget;
  }
}

struct Row {
  const char* op;
  Ty type;
  double a, b;
};

const Row kArithmetic[] = {
    {"Add", Ty::I4, 2147483646, 1},  {"Add", Ty::I4, 2147483647, 1},   {"Sub", Ty::I4, -2147483647, 1},
    {"Sub", Ty::I4, -2147483647, 2}, {"Mul", Ty::I4, 46341, 46340},    {"Mul", Ty::I4, 46341, 46341},
    {"Mod", Ty::I4, -7, 3},          {"Mod", Ty::I4, 7, 0},            {"Mod", Ty::I4, -2147483648.0, -1},
    {"IDiv", Ty::I4, -7, 2},         {"IDiv", Ty::I4, 1, 0},           {"IDiv", Ty::I4, -2147483648.0, -1},
    {"And", Ty::I4, -1, 12345},      {"Or", Ty::I4, 4096, 1},          {"Xor", Ty::I4, -1, 5},
    {"Add", Ty::I2, 32766, 1},       {"Add", Ty::I2, 32767, 1},        {"Sub", Ty::I2, -32768, 1},
    {"Mul", Ty::I2, 181, 181},       {"Mul", Ty::I2, 182, 181},        {"Mod", Ty::I2, 9, 0},
    {"IDiv", Ty::I2, -32768, -1},    {"IDiv", Ty::I2, -9, 4},          {"Xor", Ty::I2, 255, 15},
    {"Add", Ty::R8, 0.5, 0.25},      {"Add", Ty::R8, 1.5e308, 1.5e308}, {"Sub", Ty::R8, -1.5e308, 1.5e308},
    {"Mul", Ty::R8, 1e300, 1e300},   {"Mul", Ty::R8, -2.5, 4},         {"Div", Ty::R8, 1, 0},
    {"Div", Ty::R8, 0, 0},           {"Div", Ty::R8, 1, 3},
};

std::string op_name(const Row& r) { return std::string(r.op) + suffix(r.type); }

TEST(RegisterChains, ArithmeticResultsAndErrorsInEveryPlace) {
  with_and_without_positions([] {
    for (const Row& r : kArithmetic) {
      for (const Place p : kPlaces) {
        const std::string what = op_name(r) + " " + number(r.type, r.a) + ", " + number(r.type, r.b) + " place " +
                                 std::to_string(static_cast<int>(p));
        // r = a op b
        expect_run(program(r.type, p, r.a, r.b, false, "  <A>\n  <B>\n  " + op_name(r) + "\n  <R>\n"),
                   reference(r.op, r.type, r.a, r.b), what);
        // r = (a op b) op b: the second record fails after the first one succeeded.
        const Expected first = reference(r.op, r.type, r.a, r.b);
        const Expected twice = first.error != 0 ? first : reference(r.op, r.type, first.value, r.b);
        expect_run(program(r.type, p, r.a, r.b, false, "  <A>\n  <B>\n  " + op_name(r) + "\n  <B>\n  " + op_name(r) + "\n  <R>\n"),
                   twice, what + " twice");
        // A text where a number belongs: error 13 from the first instruction that takes it.
        expect_run(program(r.type, p, r.a, r.b, true, "  <A>\n  <B>\n  " + op_name(r) + "\n  <R>\n"), {0, 13},
                     what + " text");
      }
    }
  });
}

// What a procedure's parameter holds: a Ref to a local of the caller, to a global, to an array
// element or to a record field, a plain value, or a text (error 13 where a number belongs).
enum class Arg { RefLocal, RefGlobal, Value, RefElement, RefField, Text };
const Arg kArgs[] = {Arg::RefLocal, Arg::RefGlobal, Arg::Value, Arg::RefElement, Arg::RefField, Arg::Text};

// main passes x (of kind `arg`, holding a), b by reference and the global out by reference to a
// procedure whose line 3 is `body` over its parameters (<X>, <Y>: LoadRef; <R>: StoreRef r), under
// ON LOCAL ERROR with a handler that notes ERR and ERL and resumes next; main notes that it went
// on. Globals as in program(); `ref` reads a through a function returning its parameter.
std::string parameter_program(Ty t, Arg arg, double a, double b, const std::string& body) {
  const std::string ty = type_name(t);
  const std::string push_a = arg == Arg::Text ? "PushStr \"x\"" : std::string(push_of(t)) + " " + number(t, a);
  std::string s = ".source \"t.bas\"\n.type Box\n  n " + ty + "\n.end\n.global ga " + (arg == Arg::Text ? "Empty" : ty) +
                  "\n.global gb " + ty + "\n.global gr " + ty + "\n.global code Lng\n.global line Lng\n.global after Lng\n" +
                  ".global out " + ty + "\n.global box Udt(Box)\n.global back Empty\n.proc main\n  .local la Empty\n" +
                  "  .local arr Empty\n  Stmt 1\n  PushInt 0\n  PushInt 2\n  DimArr 0 arr 1 " + ty + "\n";
  s += "  " + push_a + "\n  StoreLocal la\n  " + push_a + "\n  StoreGlobal ga\n";
  if (arg != Arg::Text) {
    s += "  LoadArr 0 arr 1 " + ty + "\n  PushInt 1\n  " + push_a + "\n  StoreElem 1\n";
    s += "  LoadGlobal box\n  " + push_a + "\n  StoreField 0\n";
  }
  s += std::string("  ") + push_of(t) + " " + number(t, b) + "\n  StoreGlobal gb\n";
  std::string pass;
  switch (arg) {
    case Arg::RefLocal: pass = "  MakeRefLocal la\n"; break;
    case Arg::RefGlobal: pass = "  MakeRefGlobal ga\n"; break;
    case Arg::Value: case Arg::Text: pass = "  LoadLocal la\n"; break;
    case Arg::RefElement: pass = "  LoadArr 0 arr 1 " + ty + "\n  PushInt 1\n  MakeRefElem 1\n"; break;
    case Arg::RefField: pass = "  LoadGlobal box\n  MakeRefField 0\n"; break;
  }
  s += "  Stmt 2\n" + pass + "  MakeRefGlobal gb\n  MakeRefGlobal out\n  Call op 3\n" + pass + "  Call get 1\n" +
       "  StoreGlobal back\n  PushLng 1\n  StoreGlobal after\n  End\n.end\n";
  std::string expanded = body;
  for (const auto& [key, with] : {std::pair<std::string, std::string>{"X", "LoadRef x"}, {"Y", "LoadRef y"}, {"R", "StoreRef r"}}) {
    for (std::size_t at = 0; (at = expanded.find("<" + key + ">", at)) != std::string::npos;)
      expanded.replace(at, key.size() + 2, with);
  }
  s += ".proc op\n  .param x " + ty + "\n  .param y " + ty + "\n  .param r " + ty + "\n  Stmt 20\n  OnErrorLocal h\n" +
       marker(3) + expanded + marker(4) + "  RetProc\nh:\n  Stmt 10\n  LoadErr\n  StoreGlobal code\n  LoadErl\n" +
       "  StoreGlobal line\n  ResumeNext\n.end\n";
  s += ".proc get kind 2\n  .param x " + ty + "\n  .result " + ty + "\n  Stmt 30\n  LoadRef x\n  RetFn\n.end\n";
  return s;
}

// The mode of the register form at the first instruction after procedure p's marker of line 3 (or
// at the marker, marked), and the form of get's return.
std::optional<OperandMode> mode_at_line_3(const std::string& source, std::size_t p, bool& returns_as_form) {
  Decoded d(source);
  if (!d.loaded()) return std::nullopt;
  const auto mode_of = [](FastOp op) {
    return static_cast<OperandMode>((static_cast<int>(op) - static_cast<int>(FastOp::RAddI4L)) % kOperandModes);
  };
  FastProc get;
  d.decode(2, get);
  returns_as_form = get.code.at(1).op == FastOp::RRetFnR;
  const Procedure& proc = d.procedure(p);
  FastProc fast;
  d.decode(p, fast);
  for (std::size_t i = 0; i + 1 < proc.code.size(); ++i) {
    if (proc.code[i].op != Op::Stmt || proc.code[i].u32(0) != 3) continue;
    const FastOp op = fast.code[i + 1].op;
    if (op < FastOp::RAddI4L || op > FastOp::RRetFnR || !marked_as_expected(fast, i)) return std::nullopt;
    return mode_of(op);
  }
  return std::nullopt;
}

// Register forms over parameters that may hold a Ref run in a mode of their own: the result and
// the errors 6, 11 and 13 with their ERL and RESUME NEXT are those of the plain instructions for
// every kind of argument (an element's or a field's Ref through the general path).
TEST(RegisterChains, ParameterOperandsOfEveryArgumentKind) {
  with_and_without_positions([] {
    for (const Row& r : kArithmetic) {
      for (const Arg arg : kArgs) {
        for (const bool constant : {false, true}) {
          const std::string what = op_name(r) + " " + number(r.type, r.a) + ", " + number(r.type, r.b) + " argument " +
                                   std::to_string(static_cast<int>(arg)) + (constant ? " constant" : "");
          const std::string y = constant ? std::string(push_of(r.type)) + " " + number(r.type, r.b) : "<Y>";
          const std::string source = parameter_program(r.type, arg, r.a, r.b, "  <X>\n  " + y + "\n  " + op_name(r) + "\n  <R>\n");
          SCOPED_TRACE(what + "\n" + source);
          bool returns_as_form = false;
          EXPECT_EQ(mode_at_line_3(source, 1, returns_as_form), OperandMode::LocalRef);
          EXPECT_TRUE(returns_as_form);
          const Expected e = arg == Arg::Text ? Expected{0, 13} : reference(r.op, r.type, r.a, r.b);
          Harness h(source);
          ASSERT_TRUE(h.loaded());
          EXPECT_EQ(h.run(), RunOutcome::ended());
          EXPECT_EQ(h.global(3).as_i4(), e.error);
          EXPECT_EQ(h.global(4).as_i4(), e.error != 0 ? 3 : 0);
          EXPECT_EQ(h.global(5).as_i4(), 1);
          EXPECT_EQ(as_number(h.global(6)), e.error != 0 ? 0.0 : e.value);
          // The function's result is its parameter's value, read through the Ref.
          if (arg == Arg::Text) EXPECT_EQ(h.global(8).as_str().view(), "x");
          else EXPECT_EQ(as_number(h.global(8)), r.type == Ty::R8 ? r.a : std::trunc(r.a));
        }
      }
    }
  });
}

// A parameter tested against a constant (IF X& = 5 THEN R = 7) runs in the mode of its own too:
// the jump goes where the plain instructions go for every kind of argument, and a text where a
// number belongs is error 13 with its ERL and RESUME NEXT.
TEST(RegisterChains, ParameterTestsOfEveryArgumentKind) {
  with_and_without_positions([] {
    for (const Arg arg : kArgs) {
      for (const double a : {2.0, 5.0}) {
        const std::string what = "argument " + std::to_string(static_cast<int>(arg)) + " holding " + number(Ty::I4, a);
        const std::string source = parameter_program(Ty::I4, arg, a, 0,
                                                     "  <X>\n  PushLng 5\n  CmpI4 Eq\n  JumpIfFalse skip\n  PushLng 7\n"
                                                     "  <R>\nskip:\n");
        SCOPED_TRACE(what + "\n" + source);
        bool returns_as_form = false;
        EXPECT_EQ(mode_at_line_3(source, 1, returns_as_form), OperandMode::LocalRef);
        Harness h(source);
        ASSERT_TRUE(h.loaded());
        EXPECT_EQ(h.run(), RunOutcome::ended());
        const bool text = arg == Arg::Text;
        EXPECT_EQ(h.global(3).as_i4(), text ? 13 : 0);
        EXPECT_EQ(h.global(4).as_i4(), text ? 3 : 0);
        EXPECT_EQ(h.global(5).as_i4(), 1);
        EXPECT_EQ(as_number(h.global(6)), !text && a == 5.0 ? 7.0 : 0.0);
      }
    }
  });
}

// Whether a record of main's decoded code is a pair of R8 operations.
bool has_pair(const std::string& source) {
  Decoded d(source);
  if (!d.loaded()) return false;
  FastProc fast;
  d.decode(0, fast);
  for (const FastCode& c : fast.code)
    if (c.op >= FastOp::RPairAddR8L && c.op <= FastOp::RPairDivR8R) return true;
  return false;
}

// The result of an R8 operation as the plain instruction gives it.
Expected r8(const Expected& l, char op, const Expected& r) {
  if (l.error != 0) return l;
  if (r.error != 0) return r;
  if (op == '/' && r.value == 0) return {0, 11};
  const double v = op == '+' ? l.value + r.value : op == '-' ? l.value - r.value : op == '*' ? l.value * r.value
                                                                                        : l.value / r.value;
  if (std::isinf(v)) return {0, 6};
  return {v, 0};
}
Expected num(double v) { return {v, 0}; }

// Two R8 operations where the second takes the first one's result run as one record, with the
// conversions of their Lng operands: results, errors 6, 11 and 13 of either operation.
TEST(RegisterChains, PairsOfR8Operations) {
  with_and_without_positions([] {
    struct PairRow {
      Ty type;  // of a and b
      const char* body;
      Expected (*expected)(double a, double b);
    };
    const PairRow rows[] = {
        // b + CDbl(a) * 0.5, with b converted first
        {Ty::I4, "  <B>\n  ConvI4R8\n  <A>\n  ConvI4R8\n  PushDbl 0.5\n  MulR8\n  AddR8\n  <R>\n",
         [](double a, double b) { return r8(num(b), '+', r8(num(a), '*', num(0.5))); }},
        // CDbl(a) / CDbl(b)
        {Ty::I4, "  <A>\n  ConvI4R8\n  <B>\n  ConvI4R8\n  DivR8\n  <R>\n",
         [](double a, double b) { return r8(num(a), '/', num(b)); }},
        // CDbl(a) * 1e308 * 10: the inner or the outer operation overflows
        {Ty::I4, "  <A>\n  ConvI4R8\n  PushDbl 1e308\n  MulR8\n  PushDbl 10\n  MulR8\n  <R>\n",
         [](double a, double) { return r8(r8(num(a), '*', num(1e308)), '*', num(10)); }},
        // 1 / CDbl(a) - 3
        {Ty::I4, "  PushDbl 1\n  <A>\n  ConvI4R8\n  DivR8\n  PushDbl 3\n  SubR8\n  <R>\n",
         [](double a, double) { return r8(r8(num(1), '/', num(a)), '-', num(3)); }},
        // b - a / b: the inner result on the right
        {Ty::R8, "  <B>\n  <A>\n  <B>\n  DivR8\n  SubR8\n  <R>\n",
         [](double a, double b) { return r8(num(b), '-', r8(num(a), '/', num(b))); }},
        // (a - b) / b and (a + b) * a
        {Ty::R8, "  <A>\n  <B>\n  SubR8\n  <B>\n  DivR8\n  <R>\n",
         [](double a, double b) { return r8(r8(num(a), '-', num(b)), '/', num(b)); }},
        {Ty::R8, "  <A>\n  <B>\n  AddR8\n  <A>\n  MulR8\n  <R>\n",
         [](double a, double b) { return r8(r8(num(a), '+', num(b)), '*', num(a)); }},
    };
    const std::pair<double, double> values[] = {{7, 2}, {-3, 0}, {0, 0}, {1, -4}, {2, 1e308}, {1e308, -1e308}};
    for (const PairRow& row : rows) {
      for (const auto& [a0, b0] : values) {
        double a = a0, b = b0;
        if (row.type == Ty::I4) {  // Lng operands
          a = std::fmax(-2147483648.0, std::fmin(2147483647.0, a));
          b = std::fmax(-2147483648.0, std::fmin(2147483647.0, b));
        }
        for (const Place p : kPlaces) {
          const std::string what = std::string(row.body) + " a " + number(row.type, a) + " b " + number(row.type, b) +
                                   " place " + std::to_string(static_cast<int>(p));
          const std::string source = program(row.type, p, a, b, false, row.body);
          EXPECT_TRUE(has_pair(source)) << what;
          expect_run(source, row.expected(a, b), what);
          expect_run(program(row.type, p, a, b, true, row.body), {0, 13}, what + " text");
        }
      }
    }
  });
}

// A program that runs `chain` (ending in `StoreLocal r`) twice round a loop counted in the global
// n, the first time entered at instruction `entry` with the operands the instructions before it
// leave (the same instructions, run first), then copies r to the global out. `head` declares the
// globals and the main procedure's locals and sets up the operands.
template <std::size_t N>
std::string entered_at(const std::string (&chain)[N], std::size_t entry, std::string head) {
  std::string s = std::move(head);
  for (std::size_t k = 0; k < entry; ++k) s += "  " + chain[k] + "\n";
  s += "  Jump e" + std::to_string(entry) + "\ntop:\n";
  for (std::size_t k = 0; k < N; ++k) {
    if (k == entry) s += "e" + std::to_string(entry) + ":\n";
    s += "  " + chain[k] + "\n";
  }
  return s + "  LoadGlobal n\n  PushLng 1\n  AddI4\n  StoreGlobal n\n  LoadGlobal n\n  PushLng 2\n  CmpI4 Lt\n"
             "  JumpIfTrue top\n  LoadLocal r\n  StoreGlobal out\n  End\n.end\n";
}

TEST(RegisterChains, JumpsIntoTheMiddleOfAPair) {
  // `r = b + CDbl(a) * 0.5` entered at each of its instructions after the first (entered_at).
  const std::string chain[] = {"LoadGlobal b", "LoadLocal a", "ConvI4R8", "PushDbl 0.5", "MulR8", "AddR8", "StoreLocal r"};
  for (std::size_t entry = 1; entry < std::size(chain); ++entry) {
    const std::string s = entered_at(chain, entry,
                                     ".global b Dbl\n.global out Dbl\n.global n Lng\n.proc main\n  .local a Lng\n"
                                     "  .local r Dbl\n  PushLng 100\n  StoreLocal a\n  PushDbl 7\n  StoreGlobal b\n");
    SCOPED_TRACE(s);
    EXPECT_TRUE(has_pair(s));
    Harness h(s);
    ASSERT_TRUE(h.loaded());
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(h.global(1).as_r8(), 57.0);
    EXPECT_EQ(h.global(2).as_i4(), 2);
    EXPECT_EQ(h.vm().stack().size(), 0u);
  }
}

// A(s) = v and out = A(1) as chains over a one-dimensional array 0..2 of Lng or Str: in bounds, out
// of them (error 9), with a text subscript (13), and a text element (the path with a borrow).
// Globals: 0 code, 1 line, 2 after, 3 out.
TEST(RegisterChains, ElementStoresAndLoads) {
  struct Case {
    const char* type;
    const char* value;      // what v holds
    const char* subscript;  // the push of s
    int error;
  };
  const Case cases[] = {
      {"Lng", "PushLng 42", "PushLng 1", 0},   {"Lng", "PushLng 42", "PushLng 3", 9},
      {"Lng", "PushLng 42", "PushInt -1", 9},  {"Lng", "PushLng 42", "PushStr \"1\"", 13},
      {"Str", "PushStr \"xy\"", "PushLng 1", 0}, {"Str", "PushStr \"xy\"", "PushLng 3", 9},
  };
  with_and_without_positions([&] {
    for (const Case& k : cases) {
      const std::string t = k.type;
      std::string s = ".source \"t.bas\"\n.global code Lng\n.global line Lng\n.global after Lng\n.global out Empty\n"
                      ".proc main\n  .local a Empty\n  .local v Empty\n";
      s += "  Stmt 1\n  OnErrorGoto handler\n  SetErl 2\n  Stmt 2\n  PushLng 0\n  PushLng 2\n  DimArr 0 a 1 " + t +
           "\n  " + k.value + "\n  StoreLocal v\n";
      s += marker(3) + "  LoadArr 0 a 1 " + t + "\n  " + k.subscript + "\n  LoadLocal v\n  StoreElem 1\n";
      s += marker(4) + "  PushLng 1\n  StoreGlobal after\n  LoadArr 0 a 1 " + t +
           "\n  PushLng 1\n  LoadElem 1\n  StoreGlobal out\n  End\n";
      s += "handler:\n  Stmt 10\n  LoadErr\n  StoreGlobal code\n  LoadErl\n  StoreGlobal line\n  ResumeNext\n.end\n";
      SCOPED_TRACE(s);
      if (std::string(k.subscript).find("PushStr") == std::string::npos) {
        EXPECT_TRUE(runs_as_chain(s));  // a text constant is no chain operand
      }
      Harness h(s);
      ASSERT_TRUE(h.loaded());
      EXPECT_EQ(h.run(), RunOutcome::ended());
      EXPECT_EQ(h.global(0).as_i4(), k.error);
      EXPECT_EQ(h.global(1).as_i4(), k.error != 0 ? 3 : 0);
      EXPECT_EQ(h.global(2).as_i4(), 1);
      if (t == "Lng") {
        EXPECT_EQ(h.global(3).as_i4(), k.error != 0 ? 0 : 42);
      } else {
        EXPECT_EQ(h.global(3).as_str().view(), k.error != 0 ? "" : "xy");
      }
    }
  });
}

// An array of two dimensions has no element at one subscript: the element forms send a store and a
// load through the general path, each error 9, and two subscripts reach the element.
TEST(RegisterChains, ElementsOfAnArrayOfTwoDimensions) {
  with_and_without_positions([] {
    std::string s = ".source \"t.bas\"\n.global line Lng\n.global out Lng\n.proc main\n  .local a Empty\n"
                    "  .local v Lng\n  Stmt 1\n  OnErrorGoto handler\n  SetErl 2\n  Stmt 2\n  PushLng 42\n  StoreLocal v\n"
                    "  PushLng 0\n  PushLng 1\n  PushLng 0\n  PushLng 1\n  DimArr 0 a 2 Lng\n";
    s += marker(3) + "  LoadArr 0 a 2 Lng\n  PushLng 1\n  LoadLocal v\n  StoreElem 1\n";
    s += marker(4) + "  LoadArr 0 a 2 Lng\n  PushLng 1\n  LoadElem 1\n  StoreLocal v\n";
    s += marker(5) + "  LoadArr 0 a 2 Lng\n  PushLng 1\n  PushLng 1\n  LoadLocal v\n  StoreElem 2\n";
    s += marker(6) + "  LoadArr 0 a 2 Lng\n  PushLng 1\n  PushLng 1\n  LoadElem 2\n  StoreGlobal out\n  End\n";
    s += "handler:\n  Stmt 10\n  LoadGlobal line\n  PushLng 10\n  MulI4\n  LoadErl\n  AddI4\n  StoreGlobal line\n"
         "  ResumeNext\n.end\n";
    SCOPED_TRACE(s);
    EXPECT_TRUE(runs_as_chain(s));
    Harness h(s);
    ASSERT_TRUE(h.loaded());
    EXPECT_EQ(h.run(), RunOutcome::ended());
    // The ERLs of the two errors: RESUME NEXT goes on at line 4's Stmt, past its SetErl.
    EXPECT_EQ(h.global(0).as_i4(), 33);
    EXPECT_EQ(h.global(1).as_i4(), 42);
  });
}

// Element stores and loads in a loop that runs past both ends of the array, then a jump straight to
// the store (its record without the marker) and one more pass past the end: each statement goes on
// to the next one, the errors belong to their statement (RESUME NEXT goes on at line 4's Stmt, past
// its SetErl, so ERL stays 3), and an array shared with another variable shows every store; the
// same under slice budgets that end the work at every point, and as in the plain form.
TEST(RegisterChains, ElementStatementsGoOnToTheNextStatement) {
  struct Case {
    const char* type;     // the element type, and that of v
    const char* value;    // what v holds
    const char* convert;  // an instruction between v and the store, or ""
    int lower, upper;
    bool global;    // the array is a global (else a local)
    bool overflow;  // the conversion fails at every store (error 6)
  };
  const Case cases[] = {
      {"Lng", "PushLng 42", "", 0, 3, false, false},
      {"Lng", "PushLng -7", "", -2, 1, true, false},
      {"Int", "PushInt 7", "", 5, 7, false, false},
      {"Dbl", "PushDbl 2.5", "", 1, 2, true, false},
      {"Str", "PushStr \"ab\"", "", -1, 1, false, false},
      {"Str", "PushStr \"cd\"", "", 3, 4, true, false},
      {"Empty", "PushLng 0\n  PushLng 1\n  DimArr 0 o 1 Lng\n  LoadArr 0 o 1 Lng", "", 0, 2, false, false},
      {"Int", "PushLng 123", "ConvI4I2", 0, 1, true, false},
      {"Int", "PushLng 40000", "ConvI4I2", 0, 1, false, true},
      {"Sng", "PushLng 16777217", "ConvI4R4", 2, 3, true, false},
  };
  with_and_without_positions([&] {
    for (const Case& k : cases) {
      const std::string t = k.type;
      const std::string arr = std::string(k.global ? "1 ga" : "0 la") + " 1 " + t;
      const std::string convert = *k.convert ? std::string("  ") + k.convert + "\n" : "";
      // Globals: 0 ga, 1 keep (the array seen through w), 2 errs, 3 count, 4 out.
      std::string s = ".source \"t.bas\"\n.global ga Empty\n.global keep Empty\n.global errs Lng\n.global count Lng\n"
                      ".global out Empty\n.proc main\n  .local la Empty\n  .local i Lng\n  .local v " +
                      std::string(*k.convert ? "Lng" : k.type) + "\n  .local w Empty\n  .local o Empty\n";
      s += "  Stmt 1\n  OnErrorGoto handler\n  SetErl 2\n  Stmt 2\n  PushLng " + std::to_string(k.lower) +
           "\n  PushLng " + std::to_string(k.upper) + "\n  DimArr " + arr + "\n  LoadArr " + arr +
           "\n  StoreLocal w\n  " + k.value + "\n  StoreLocal v\n  PushLng " + std::to_string(k.lower - 1) +
           "\n  StoreLocal i\n";
      s += "loop:\n" + marker(3) + "here:\n  LoadArr " + arr + "\n  LoadLocal i\n  LoadLocal v\n" + convert +
           "  StoreElem 1\n";
      s += marker(4) + "  LoadArr " + arr + "\n  LoadLocal i\n  LoadElem 1\n  StoreGlobal out\n";
      s += marker(5) + "  LoadLocal i\n  PushLng 1\n  AddI4\n  StoreLocal i\n  LoadLocal i\n  PushLng " +
           std::to_string(k.upper + 1) + "\n  CmpI4 Le\n  JumpIfTrue loop\n";
      s += marker(6) + "  LoadGlobal count\n  PushLng 1000\n  CmpI4 Ge\n  JumpIfTrue done\n  PushLng " +
           std::to_string(k.upper) + "\n  StoreLocal i\n  PushLng 0\n  StoreGlobal out\n  LoadGlobal count\n"
           "  PushLng 1000\n  AddI4\n  StoreGlobal count\n  Jump here\n";
      s += "done:\n" + marker(7) + "  LoadLocal w\n  StoreGlobal keep\n  End\n";
      s += "handler:\n  Stmt 10\n  LoadGlobal errs\n  LoadErl\n  PushLng 100\n  MulI4\n  AddI4\n  LoadErr\n  AddI4\n"
           "  StoreGlobal errs\n  LoadGlobal count\n  PushLng 1\n  AddI4\n  StoreGlobal count\n  ResumeNext\n.end\n";
      SCOPED_TRACE(s);
      if (!*k.convert) {
        EXPECT_TRUE(runs_as_chain(s));
      }
      expect_plain_results_under_budgets(s, 40, false, [&](Harness& h) {
        // Past the ends, three times, a store and a load fail (error 9). With the overflow every
        // store fails (error 6), the loads past the ends too, and the store reached by the jump
        // belongs to line 6 (no marker ran), whose RESUME NEXT goes on at line 7.
        EXPECT_EQ(h.global(2).as_i4(), k.overflow ? 4 * 306 + 2 * 309 + 606 : 6 * 309);
        EXPECT_EQ(h.global(3).as_i4(), 1000 + (k.overflow ? 7 : 6));
        EXPECT_EQ(h.global(0).is(Value::Kind::Array), k.global);
        EXPECT_TRUE(h.global(1).is(Value::Kind::Array));
      });
    }
  });
}

// A numeric or Variant array whose element 1 another writer has given a text (or a REDIM has
// given text elements), then an element statement storing a Lng into every element: the store must
// release what it replaces (the memory account is back where it was once the run is gone), and
// fast and plain agree under slice budgets that end the work at every point.
TEST(RegisterChains, ElementStoresOverWhatOtherWritersLeft) {
  struct Writer {
    const char* name;
    const char* code;  // line 2, over <arr>; t holds a text
  };
  const Writer writers[] = {
      {"element statement", "  LoadArr <arr>\n  PushLng 1\n  LoadLocal t\n  StoreElem 1\n"},
      {"stack form", "  LoadArr <arr>\n  PushLng 1\n  LoadLocal t\n  Call same 1\n  StoreElem 1\n"},
      {"element reference", "  LoadArr <arr>\n  PushLng 1\n  MakeRefElem 1\n  LoadLocal t\n  Call store 2\n"},
      {"REDIM to texts", "  PushLng 0\n  PushLng 3\n  RedimArr <slot> 1 Str\n"},
      {"none", ""},
  };
  struct Array {
    const char* slot;  // the array's place, as DimArr names it
    const char* type;
  };
  const Array arrays[] = {{"0 la", "Lng"}, {"1 ga", "Lng"}, {"0 la", "Empty"}, {"1 ga", "Int"}};
  with_and_without_positions([&] {
    for (const Writer& w : writers) {
      for (const Array& a : arrays) {
        const std::string arr = std::string(a.slot) + " 1 " + a.type;
        std::string code = w.code;
        for (const auto& [key, with] : {std::pair<std::string, std::string>{"<arr>", arr}, {"<slot>", a.slot}})
          for (std::size_t at = 0; (at = code.find(key, at)) != std::string::npos;) code.replace(at, key.size(), with);
        // Globals: 0 ga, 1 keep (the array), 2 out (its element 1 after the loop), 3 text.
        std::string s = ".source \"t.bas\"\n.global ga Empty\n.global keep Empty\n.global out Empty\n.global text Empty\n"
                        ".proc main\n  .local la Empty\n  .local i Lng\n  .local t Empty\n";
        s += "  Stmt 1\n  PushLng 0\n  PushLng 3\n  DimArr " + arr + "\n  PushStr \"ab\"\n  PushStr \"cd\"\n  Concat\n"
             "  StoreLocal t\n" + marker(2) + code + "  PushLng 0\n  StoreLocal i\n";
        s += "loop:\n" + marker(3) + "  LoadArr " + arr + "\n  LoadLocal i\n  LoadLocal i\n  StoreElem 1\n";
        s += marker(4) + "  LoadLocal i\n  PushLng 1\n  AddI4\n  StoreLocal i\n  LoadLocal i\n  PushLng 3\n  CmpI4 Le\n"
             "  JumpIfTrue loop\n";
        s += marker(5) + "  LoadArr " + arr + "\n  PushLng 1\n  LoadElem 1\n  StoreGlobal out\n  LoadArr " + arr +
             "\n  StoreGlobal keep\n  LoadLocal t\n  StoreGlobal text\n  End\n.end\n";
        s += ".proc same\n  .param x Untyped8\n  .result Untyped8\n  LoadLocal x\n  RetFn\n.end\n";
        s += ".proc store\n  .param place Untyped8\n  .param v Untyped8\n  LoadLocal v\n  StoreRef place\n  RetProc\n.end\n";
        SCOPED_TRACE(std::string(w.name) + " " + arr + "\n" + s);
        EXPECT_TRUE(runs_as_chain(s));
        const std::uint64_t held_before = kqruntime::memory_held();
        std::vector<Value> expected;
        {
          Harness h(s);
          ASSERT_TRUE(h.loaded());
          h.vm().set_fast_form(false);
          ASSERT_EQ(h.run(), RunOutcome::ended());
          EXPECT_TRUE(h.global(2).is(Value::Kind::Lng));
          EXPECT_EQ(h.global(2).as_i4(), 1);
          EXPECT_EQ(h.global(3).as_str().view(), "abcd");
          expected = h.vm().globals();
        }
        const std::uint64_t held_by_expected = kqruntime::memory_held();
        for (std::uint64_t budget = 0; budget <= 40; ++budget) {
          {
            Harness h(s);
            ASSERT_TRUE(h.loaded());
            if (budget > 0) h.vm().set_slice_budget(budget);
            EXPECT_EQ(h.run(), RunOutcome::ended()) << "budget " << budget;
            ASSERT_EQ(h.vm().globals().size(), expected.size());
            for (std::size_t g = 0; g < expected.size(); ++g)
              EXPECT_TRUE(testing::same_value(h.vm().globals()[g], expected[g])) << "budget " << budget << " global " << g;
            EXPECT_EQ(h.vm().stack().size(), 0u) << "budget " << budget;
          }
          // Every text the run made went with it.
          EXPECT_EQ(kqruntime::memory_held(), held_by_expected) << "budget " << budget;
        }
        expected.clear();
        EXPECT_EQ(kqruntime::memory_held(), held_before);
      }
    }
  });
}

TEST(RegisterChains, ResultsPushedForTheNextInstruction) {
  // r = -(a op b) through an instruction the chain does not take, and a converted operand.
  with_and_without_positions([] {
    for (const Place p : kPlaces) {
      expect_run(program(Ty::I4, p, 40, 2, false, "  <A>\n  <B>\n  SubI4\n  NegI4\n  <R>\n"), {-38, 0}, "negated");
      expect_run(program(Ty::I4, p, 2147483647, -1, false, "  <A>\n  <B>\n  SubI4\n  NegI4\n  <R>\n"), {0, 6},
                 "negated overflow");
      expect_run(program(Ty::R8, p, 1.5, 2, false, "  <A>\n  <B>\n  MulR8\n  PushLng 3\n  ConvI4R8\n  AddR8\n  <R>\n"),
                 {6, 0}, "converted");
    }
  });
}

// Compare-and-jump: `IF a op b THEN hit`, with JumpIfFalse and JumpIfTrue, and the comparison's
// value stored; at the ends of the range, equal, and with NaN.
TEST(RegisterChains, ComparisonsAtTheirBoundaries) {
  with_and_without_positions([] {
    const char* ops[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
    struct Pair {
      Ty type;
      double a, b;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Pair pairs[] = {
        {Ty::I4, -2147483648.0, 2147483647}, {Ty::I4, 2147483647, 2147483647}, {Ty::I4, 2147483647, -2147483648.0},
        {Ty::I2, -32768, 32767},             {Ty::I2, -1, -1},                 {Ty::I2, 1, 0},
        {Ty::R8, -0.0, 0.0},                 {Ty::R8, 1e-308, 0},              {Ty::R8, nan, 1},
        {Ty::R8, 1, nan},
    };
    for (const Pair& pr : pairs) {
      for (const char* op : ops) {
        const std::string o = op;
        const double a = pr.a, b = pr.b;
        const bool holds = std::isnan(a) || std::isnan(b) ? o == "Ne"
                           : o == "Eq"                    ? a == b
                           : o == "Ne"                    ? a != b
                           : o == "Lt"                    ? a < b
                           : o == "Le"                    ? a <= b
                           : o == "Gt"                    ? a > b
                                                          : a >= b;
        const std::string cmp = std::string("Cmp") + suffix(pr.type) + " " + o;
        for (const Place p : kPlaces) {
          const std::string what = cmp + " " + number(pr.type, a) + ", " + number(pr.type, b) + " place " +
                                   std::to_string(static_cast<int>(p));
          // The result lands in r: a taken jump skips the store of 1, so r is 1 exactly when it held.
          const std::string one = std::string(push_of(pr.type)) + " 1\n  <R>\n";
          expect_run(program(pr.type, p, a, b, false, "  <A>\n  <B>\n  " + cmp + "\n  JumpIfFalse skip\n  " + one + "skip:\n"),
                     {holds ? 1.0 : 0.0, 0}, what + " if false");
          expect_run(program(pr.type, p, a, b, false, "  <A>\n  <B>\n  " + cmp + "\n  JumpIfTrue skip\n  " + one + "skip:\n"),
                     {holds ? 0.0 : 1.0, 0}, what + " if true");
          expect_run(program(pr.type, p, a, b, false, "  <A>\n  <B>\n  " + cmp + "\n  <R>\n"), {holds ? -1.0 : 0.0, 0},
                       what + " stored");
        }
      }
    }
  });
}

TEST(RegisterChains, ErrorsInCompareAndJumpAndTruthTests) {
  with_and_without_positions([] {
    for (const Place p : kPlaces) {
      // A text compared as a number: error 13 at line 3, and RESUME NEXT goes on after the jump.
      expect_run(program(Ty::I4, p, 0, 5, true, "  <A>\n  <B>\n  CmpI4 Lt\n  JumpIfFalse skip\n  PushLng 1\n  <R>\nskip:\n"),
                 {0, 13}, "compare text");
      // The truth of a variable: jump when it is non-zero.
      expect_run(program(Ty::I4, p, 3, 9, false, "  <A>\n  JumpIfFalse skip\n  <B>\n  <R>\nskip:\n"), {9, 0}, "truth");
      expect_run(program(Ty::I4, p, 0, 9, false, "  <A>\n  JumpIfFalse skip\n  <B>\n  <R>\nskip:\n"), {0, 0}, "no truth");
    }
  });
}

TEST(RegisterChains, JumpsIntoTheMiddleOfAChain) {
  // `r = a + b * b` entered at each of its instructions after the first with the operands the
  // instructions before it would have left: the plain records of the middle run as they stand.
  const std::string chain[] = {"LoadLocal a", "LoadGlobal b", "LoadGlobal b", "MulI4", "AddI4", "StoreLocal r"};
  for (std::size_t entry = 1; entry < std::size(chain); ++entry) {
    const std::string s = entered_at(chain, entry,
                                     ".global b Lng\n.global out Lng\n.global n Lng\n.proc main\n  .local a Lng\n"
                                     "  .local r Lng\n  PushLng 100\n  StoreLocal a\n  PushLng 7\n  StoreGlobal b\n");
    SCOPED_TRACE(s);
    Harness h(s);
    ASSERT_TRUE(h.loaded());
    EXPECT_EQ(h.run(), RunOutcome::ended());
    EXPECT_EQ(h.global(1).as_i4(), 149);
    EXPECT_EQ(h.global(2).as_i4(), 2);
    EXPECT_EQ(h.vm().stack().size(), 0u);
  }
}

// FOR i = from TO limit STEP step (its test `i op limit`) over a local or a global, counting the
// passes: the NEXT and the test it jumps back to run as one record. Globals: 0 count, 1 code,
// 2 line, 3 after, 4 last (i after the loop). With `entry`, the loop is first entered at that label
// inside the NEXT (with the operands the instructions before it would have left).
std::string for_program(bool global, bool int_start, std::int64_t from, std::int64_t limit, std::int64_t step,
                        const char* op, const std::string& entry = "", bool i2 = false) {
  const std::string push = i2 ? "PushInt " : "PushLng ", sfx = i2 ? "I2" : "I4";
  const std::string load = global ? "LoadGlobal i" : "LoadLocal i", store = global ? "StoreGlobal i" : "StoreLocal i";
  std::string s = ".source \"t.bas\"\n.global count Lng\n.global code Lng\n.global line Lng\n.global after Lng\n"
                  ".global last Lng\n";
  if (global) s += ".global i Empty\n";
  s += ".proc main\n";
  if (!global) s += "  .local i Empty\n";
  s += "  Stmt 1\n  OnErrorGoto handler\n  SetErl 2\n  Stmt 2\n  " + std::string(int_start || i2 ? "PushInt " : "PushLng ") +
       std::to_string(from) + "\n  " + store + "\n";
  if (entry == "add") s += "  " + load + "\n  " + push + std::to_string(step) + "\n  Jump add\n";
  if (entry == "jump") s += "  Jump back\n";
  if (entry == "step") s += "  Jump step\n";
  s += "head:\n  " + load + "\n  " + push + std::to_string(limit) + "\n  Cmp" + sfx + " " + op + "\n  JumpIfFalse done\n";
  s += marker(3) + "  LoadGlobal count\n  PushLng 1\n  AddI4\n  StoreGlobal count\n";
  s += marker(4) + "step:\n  " + load + "\n  " + push + std::to_string(step) + "\nadd:\n  Add" + sfx + "\n  " + store +
       "\nback:\n  Jump head\n";
  s += "done:\n  SetErl 5\n  Stmt 5\n  PushLng 1\n  StoreGlobal after\n  " + load + "\n  StoreGlobal last\n  End\n";
  s += "handler:\n  Stmt 10\n  LoadErr\n  StoreGlobal code\n  LoadErl\n  StoreGlobal line\n  ResumeNext\n.end\n";
  return s;
}

// Whether the NEXT (the statement of line 4) runs as one record with the test.
bool next_is_one_record(const std::string& source) {
  Decoded d(source);
  if (!d.loaded()) return false;
  const Procedure& main = d.procedure(0);
  FastProc fast;
  d.decode(0, fast);
  for (std::size_t i = 0; i + 1 < main.code.size(); ++i)
    if (main.code[i].op == Op::Stmt && main.code[i].u32(0) == 4)
      return (fast.code[i + 1].op == FastOp::RStepI4KL || fast.code[i + 1].op == FastOp::RStepI4KA ||
              fast.code[i + 1].op == FastOp::RStepI2KL || fast.code[i + 1].op == FastOp::RStepI2KA) &&
             marked_as_expected(fast, i);
  return false;
}

TEST(RegisterChains, ForLoopStepWithItsTest) {
  with_and_without_positions([] {
    struct Loop {
      std::int64_t from, limit, step;
      const char* op;
      bool int_start;
      bool i2 = false;  // an Int counter with the Int instructions
    };
    const Loop loops[] = {
        {1, 10, 1, "Le", false},       {5, 5, 1, "Lt", false},          {3, 3, 1, "Eq", false},
        {0, 4, 2, "Ne", false},        {10, 1, -3, "Ge", false},        {1, 3, 1, "Le", true},
        {2147483640, 2147483647, 1, "Le", false},  // the last NEXT overflows: error 6
        {-2147483640, -2147483648LL, -1, "Ge", false},
        {2147483600, 2147483647, 50, "Lt", false},
        {1, 10, 1, "Le", false, true},        {10, 1, -3, "Ge", false, true},   {32760, 32767, 1, "Le", false, true},
        {-32760, -32768, -1, "Ge", false, true}, {32700, 32767, 50, "Lt", false, true},
    };
    for (const Loop& l : loops) {
      // The reference: passes, and the error of the NEXT that leaves the range.
      std::int64_t i = l.from, count = 0;
      int error = 0;
      const auto holds = [&](std::int64_t v) {
        const std::string o = l.op;
        return o == "Le" ? v <= l.limit : o == "Lt" ? v < l.limit : o == "Eq" ? v == l.limit : o == "Ne" ? v != l.limit
                                                                                                        : v >= l.limit;
      };
      while (holds(i)) {
        ++count;
        const std::int64_t lo = l.i2 ? INT16_MIN : INT32_MIN, hi = l.i2 ? INT16_MAX : INT32_MAX;
        if (i + l.step < lo || i + l.step > hi) {
          error = 6;
          break;
        }
        i += l.step;
      }
      for (const bool global : {false, true}) {
        const std::string s = for_program(global, l.int_start, l.from, l.limit, l.step, l.op, "", l.i2);
        SCOPED_TRACE(s);
        EXPECT_TRUE(next_is_one_record(s));
        Harness h(s);
        ASSERT_TRUE(h.loaded());
        EXPECT_EQ(h.run(), RunOutcome::ended());
        EXPECT_EQ(h.global(0).as_i4(), count);
        EXPECT_EQ(h.global(1).as_i4(), error);
        EXPECT_EQ(h.global(2).as_i4(), error != 0 ? 4 : 0);  // ERL: the NEXT's line
        EXPECT_EQ(h.global(3).as_i4(), 1);                   // RESUME NEXT went on after the NEXT
        EXPECT_EQ(as_number(h.global(4)), static_cast<double>(i));
      }
    }
  });
}

// The NEXT of loops counting up (their test is one comparison) and down, of Lng and Int counters:
// every variable and the statement count as in the plain form, under slice budgets that end the
// work at every point (the step's own check point among them).
TEST(RegisterChains, ForStepsUnderEveryBudget) {
  struct Loop {
    std::int64_t from, limit, step;
    const char* op;
    bool i2;
    bool int_start = false;  // an Int counter with the Lng instructions (it becomes a Lng)
  };
  const Loop loops[] = {
      {1, 4, 1, "Le", false},   {5, 4, 1, "Le", false},   {-3, 4, 3, "Le", false},          {2147483645, 2147483647, 1, "Le", false},
      {1, 4, 1, "Le", true},    {32765, 32767, 1, "Le", true}, {-32768, -32766, 2, "Le", true}, {4, 1, -1, "Ge", false},
      {4, 1, -2, "Ge", true},   {0, 5, 2, "Lt", false},
      // Past several every-1024th statements, whose markers do the full work.
      {1, 1500, 1, "Le", false}, {-1400, 0, 1, "Le", true}, {1500, 1, -1, "Ge", false},
      {1, 4, 1, "Le", false, true}, {4, 1, -1, "Ge", false, true},
  };
  with_and_without_positions([&] {
    for (const Loop& l : loops) {
      for (const bool global : {false, true}) {
        const std::string s = for_program(global, l.int_start, l.from, l.limit, l.step, l.op, "", l.i2);
        SCOPED_TRACE(s);
        EXPECT_TRUE(next_is_one_record(s));
        expect_plain_results_under_budgets(s, 30, true, [](Harness&) {});
      }
    }
  });
}

TEST(RegisterChains, JumpsIntoTheMiddleOfAForStep) {
  // Entered at the AddI4 (the variable and the step on the stack: one step without a pass), at
  // the NEXT's first instruction past its marker (likewise) and at its Jump (the test first).
  with_and_without_positions([] {
    for (const bool global : {false, true}) {
      for (const auto& [entry, count] : {std::pair<std::string, int>{"add", 4}, {"step", 4}, {"jump", 5}}) {
        const std::string s = for_program(global, false, 1, 5, 1, "Le", entry);
        SCOPED_TRACE(s);
        Harness h(s);
        ASSERT_TRUE(h.loaded());
        EXPECT_EQ(h.run(), RunOutcome::ended());
        EXPECT_EQ(h.global(0).as_i4(), count);
        EXPECT_EQ(h.global(1).as_i4(), 0);
        EXPECT_EQ(h.global(4).as_i4(), 6);
        EXPECT_EQ(h.vm().stack().size(), 0u);
      }
    }
  });
}

// FOR i = from TO limit STEP step: a(i) = v: NEXT, over locals or globals, the statements with
// their source positions: line 3 the store, line 4 the NEXT. An error handler notes ERL and ERR
// (in errs, in their order) and resumes next, for the first 50 errors. `pre` more statements run
// before the loop (so that the every-1024th statement falls on either marker); `entry` jumps into
// the loop at the store past its marker ("store"), at the NEXT's marker ("next") or past it
// ("step"); with `lead`, the loop's body starts with the statement passes = passes + 1 (line 6).
// Globals: 0 ga, 1 gi, 2 gv, 3 keep (the array), 4 errs, 5 count (errors), 6 after, 7 passes.
std::string store_loop_program(bool global, const std::string& type, const std::string& value, int lower, int upper,
                               std::int64_t from, std::int64_t limit, std::int64_t step, bool int_start, int pre,
                               bool lead, const std::string& entry = "") {
  const std::string arr = std::string(global ? "1 ga" : "0 la") + " 1 " + type;
  const std::string load_i = global ? "LoadGlobal gi" : "LoadLocal li", store_i = global ? "StoreGlobal gi" : "StoreLocal li";
  const std::string load_v = global ? "LoadGlobal gv" : "LoadLocal lv", store_v = global ? "StoreGlobal gv" : "StoreLocal lv";
  const auto at = [](int line) {
    const std::string l = std::to_string(line);
    return "  SetErl " + l + "\n  Source \"t.bas\" 3\n  Stmt " + l + "\n";
  };
  std::string s = ".source \"t.bas\"\n.global ga Empty\n.global gi Empty\n.global gv Empty\n.global keep Empty\n"
                  ".global errs Lng\n.global count Lng\n.global after Lng\n.global passes Lng\n.proc main\n"
                  "  .local la Empty\n"
                  "  .local li Empty\n  .local lv Empty\n";
  s += "  Stmt 1\n  OnErrorGoto handler\n" + at(2) + "  PushLng " + std::to_string(lower) + "\n  PushLng " +
       std::to_string(upper) + "\n  DimArr " + arr + "\n  LoadArr " + arr + "\n  StoreGlobal keep\n  " + value + "\n  " +
       store_v + "\n  " + (int_start ? "PushInt " : "PushLng ") + std::to_string(from) + "\n  " + store_i + "\n";
  for (int k = 0; k < pre; ++k) s += at(2);
  if (!entry.empty()) s += "  Jump " + entry + "\n";
  s += "head:\n  " + load_i + "\n  PushLng " + std::to_string(limit) + "\n  CmpI4 " + (step > 0 ? "Le" : "Ge") +
       "\n  JumpIfFalse done\n";
  if (lead) s += at(6) + "  LoadGlobal passes\n  PushLng 1\n  AddI4\n  StoreGlobal passes\n";
  s += at(3) + "store:\n  LoadArr " + arr + "\n  " + load_i + "\n  " + load_v + "\n  StoreElem 1\n";
  s += "next:\n" + at(4) + "step:\n  " + load_i + "\n  PushLng " + std::to_string(step) + "\n  AddI4\n  " + store_i +
       "\n  Jump head\n";
  s += "done:\n" + at(5) + "  PushLng 1\n  StoreGlobal after\n  End\n";
  s += "handler:\n  Stmt 10\n  LoadGlobal errs\n  PushLng 7\n  MulI4\n  LoadErl\n  PushLng 100\n  MulI4\n  AddI4\n"
       "  LoadErr\n  AddI4\n  PushLng 1000003\n  ModI4\n  StoreGlobal errs\n  LoadGlobal count\n  PushLng 1\n  AddI4\n  StoreGlobal count\n"
       "  LoadGlobal count\n  PushLng 50\n  CmpI4 Lt\n  JumpIfTrue resume\n  Jump done\nresume:\n  ResumeNext\n.end\n";
  return s;
}

// Whether the store (line 3) runs as one record with the NEXT after it.
bool store_runs_with_next(const std::string& source) {
  Decoded d(source);
  if (!d.loaded()) return false;
  const Procedure& main = d.procedure(0);
  FastProc fast;
  d.decode(0, fast);
  for (std::size_t i = 2; i < main.code.size(); ++i)
    if (main.code[i].op == Op::Stmt && main.code[i].u32(0) == 3)
      return fast.code[i - 2].op == FastOp::RElemStepL || fast.code[i - 2].op == FastOp::RElemStepA;
  return false;
}

// An element statement and the NEXT after it run as one record: the elements, the counter, the
// errors with their ERL (the store's past the array's ends, an overflowing NEXT's), the statement
// count and the stack as in the plain form, under slice budgets that end the work at every point,
// with the every-1024th statement on either marker, for every way out of the common path (a text,
// an Int counter, a Variant array, the ends), entered in the middle, and with the loop going on at
// the record or at a statement before it.
TEST(RegisterChains, ElementStatementWithTheNextAfterIt) {
  struct Case {
    const char* type;   // the element type
    const char* value;  // what v holds
    int lower, upper;
    std::int64_t from, limit, step;
    bool int_start;  // the counter starts as an Int
    const char* entry;
  };
  const Case cases[] = {
      {"Lng", "PushLng 42", 0, 5, -1, 6, 1, false, ""},      // past both ends: error 9
      {"Lng", "PushLng -7", -3, 3, 3, -4, -2, false, ""},    // counting down
      {"Lng", "PushLng 9", 1, 1500, 1, 1500, 1, false, ""},  // past several every-1024th statements
      {"Dbl", "PushDbl 2.5", 0, 4, 0, 4, 1, true, ""},
      {"Str", "PushStr \"ab\"", 1, 3, 0, 3, 1, false, ""},    // a text: the store's own handler
      {"Empty", "PushLng 5", 0, 3, 0, 3, 1, false, ""},      // a Variant array
      {"Lng", "PushLng 1", 2147483640, 2147483647, 2147483645, 2147483647, 1, false, ""},  // the NEXT overflows
      {"Lng", "PushLng 3", 0, 6, 1, 5, 1, false, "store"},
      {"Lng", "PushLng 3", 0, 6, 1, 5, 1, false, "next"},
      {"Lng", "PushLng 3", 0, 6, 1, 5, 1, false, "step"},
  };
  for (const Case& k : cases) {
    for (const bool global : {false, true}) {
      for (const auto& [pre, lead] : {std::pair{0, false}, {1, false}, {0, true}, {1, true}}) {
        const std::string s = store_loop_program(global, k.type, k.value, k.lower, k.upper, k.from, k.limit, k.step,
                                                 k.int_start, pre, lead, k.entry);
        SCOPED_TRACE(s);
        EXPECT_TRUE(store_runs_with_next(s));
        expect_plain_results_under_budgets(s, 24, true, [](Harness& h) { EXPECT_EQ(h.global(6).as_i4(), 1); });
      }
    }
  }
}

// A break that arrives at the every-1024th statement, which falls on the store's marker or on
// the NEXT's: the run ends in that statement's line, with the elements and the counter, as in the
// plain form.
TEST(RegisterChains, BreakInAnElementStatementWithTheNextAfterIt) {
  for (const bool global : {false, true}) {
    for (const int pre : {0, 1}) {
      const std::string s = store_loop_program(global, "Lng", "PushLng 4", 0, 5000, 0, 5000, 1, false, pre, false);
      SCOPED_TRACE(s);
      EXPECT_TRUE(store_runs_with_next(s));
      RunOutcome outcome[2];
      std::vector<Value> globals[2];
      for (const bool fast : {false, true}) {
        Harness h(s);
        ASSERT_TRUE(h.loaded());
        h.vm().set_fast_form(fast);
        h.host().schedule_at_frame(1, kqruntime::InputEvent::interrupt());
        h.vm().context().screen.dirty = false;
        outcome[fast] = h.run();
        globals[fast] = h.vm().globals();
      }
      EXPECT_EQ(outcome[1], outcome[0]);
      EXPECT_EQ(outcome[0], RunOutcome::with_line(RunOutcome::Kind::Interrupted, pre == 0 ? 4 : 3));
      ASSERT_EQ(globals[1].size(), globals[0].size());
      for (std::size_t g = 0; g < globals[0].size(); ++g) EXPECT_TRUE(testing::same_value(globals[1][g], globals[0][g])) << g;
    }
  }
}

}  // namespace
}  // namespace kqvm
