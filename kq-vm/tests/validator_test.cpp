/*
 * Checks which program images the loader accepts and which it refuses before anything runs. Most
 * cases are rows of a table: a short assembly source is assembled, loaded, and the resulting text
 * compared with either "ok" or the one refusal message. Images too large to write as source are
 * built by replacing the contents of a section in a minimal program. The programs are never
 * executed, so they need not make sense at run time.
 */
#include <gtest/gtest.h>

#include "kq-vm/tests/test_images.h"

namespace kqvm {
namespace {

using testing::load_text;

// Every refusal gives this same text, so a test cannot see which rule was broken. A refused source
// should therefore hold exactly one defect, or it may pass for the wrong reason.
const std::string kRefused = "Beschädigte .kqc-Datei (ungültige Tabellenreferenz oder Anfangsdaten)";

// One row of a table. The source has to get through the assembler even when ok is false, because
// an assembly error is reported as a test failure of its own and not as a refusal.
struct Case {
  const char* name;
  const char* source;
  bool ok;
};

// Takes the half-open range from begin to end. A mismatch does not stop the loop, so one run
// reports all wrong rows, each with its name and source.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c)
    EXPECT_EQ(load_text(c->source), c->ok ? "ok" : kRefused) << c->name << "\n" << c->source;
}

// The raw sections replace what the assembler would write, which is how a count of zero gets into
// an image. Indexes count from 0, so Udt(0) without any record type is already out of range. A
// record type may use only types declared before it: A using Udt(1) is refused although B exists,
// while B using A loads. That order also rules out types that contain themselves.
TEST(Validator, TablesModulesAndTypes) {
  const Case cases[] = {
      {"minimal program", ".proc main\n.end", true},
      {"no procedure", ".proc main\n.end\n.section PROC raw u32(0)", false},
      {"no source file", ".proc main\n.end\n.section SRCS raw u32(1) text(\"MAIN\") 0 u32(0)", false},
      {"no module", ".proc main\n.end\n.section SRCS raw u32(0) u32(1) u16(0) text(\"a.bas\")", false},
      {"option base 2", ".module M base 2\n.main M base 2\n.proc main\n.end", false},
      {"main option base differs", ".module M base 1\n.main M base 0\n.proc main\n.end", false},
      {"source of a missing module", ".module M\n.source \"a.bas\" module 1\n.proc main\n.end", false},
      {"global of a missing record type", ".global g Udt(0)\n.proc main\n.end", false},
      {"record type using itself", ".type A\n a Udt(0)\n.end\n.proc main\n.end", false},
      {"record type using a later one", ".type A\n a Udt(1)\n.end\n.type B\n b Int\n.end\n.proc main\n.end", false},
      {"record type using an earlier one", ".type A\n a Int\n.end\n.type B\n b Udt(A)\n.end\n.proc main\n.end", true},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(Validator, TableLimits) {
  // 65535 constants or objects are one too many.
  kqasm::Bytes many_constants;
  kqasm::put_u32(many_constants, 65535);
  for (int i = 0; i < 65535; ++i) kqasm::put_text(many_constants, "");
  auto writer = kqasm::assemble_writer(".proc main\n.end");
  ASSERT_TRUE(writer.ok());
  // Only this section is swapped. The rest stays a valid minimal program, so the refusal can come
  // only from the constants.
  writer.value().section(kqasm::Section::CONS).contents = many_constants;
  EXPECT_EQ(load_program(writer.value().write()).error().to_string(), kRefused);

  kqasm::Bytes many_objects;
  kqasm::put_u32(many_objects, 65535);
  // Each round appends one object with the same name and no parent; the count written above must
  // match the number of rounds, or the section would be malformed for another reason.
  for (int i = 0; i < 65535; ++i) {
    kqasm::put_text(many_objects, "F");
    kqasm::put_u8(many_objects, 0);
    kqasm::put_text(many_objects, "");
    kqasm::put_u8(many_objects, 0);
    kqasm::put_u16(many_objects, 0xFFFF);
  }
  kqasm::put_u32(many_objects, 0);
  kqasm::put_u16(many_objects, 0xFFFF);
  kqasm::put_u32(many_objects, 0);
  auto writer2 = kqasm::assemble_writer(".proc main\n.end");
  writer2.value().section(kqasm::Section::OBJS).contents = many_objects;
  EXPECT_EQ(load_program(writer2.value().write()).error().to_string(), kRefused);
  many_objects.clear();
}

// Covers the links between objects, their events and their property sets. A parent must come
// earlier in the table, and a control must repeat the name of its form exactly, including case.
// For an element of a control array, property 10 has to equal the element number: element 2 with
// the value 3 is refused.
TEST(Validator, FormObjects) {
  // Limits are tested from both sides where possible: property 0 takes 15 but not 16, and property
  // 9 takes 1 but not 0. A PARENT that names an array element, such as A(5), also needs a property
  // set for that element.
  const Case cases[] = {
      {"form with a form name", ".object F Form form \"X\"\n.proc main\n.end", false},
      {"control of a later parent",
       ".object C CheckBox parent 1 form \"F\"\n.object F Form\n.proc main\n.end", false},
      {"form name differs in case", ".object F Form\n.object C CheckBox parent F form \"f\"\n.proc main\n.end", false},
      {"control without form name", ".object F Form\n.object C CheckBox parent F form \"\"\n.proc main\n.end", false},
      {"start form missing", ".startform 3\n.proc main\n.end", false},
      {"start form not a form", ".object F Form\n.object C CheckBox parent F\n.startform C\n.proc main\n.end", false},
      {"event of a missing object", ".event 0 CLICK main\n.proc main\n.end", false},
      {"event of a missing procedure", ".object F Form\n.event F CLICK 5\n.proc main\n.end", false},
      {"properties of a missing object", ".props 0\n.end\n.proc main\n.end", false},
      {"two sets for one object", ".object F Form\n.props F\n.end\n.props F\n.end\n.proc main\n.end", false},
      {"element of a plain object",
       ".object F Form\n.object C CheckBox parent F\n.props C element 1\n.end\n.proc main\n.end", false},
      {"elements 1 and 2 of an array",
       ".object F Form\n.object C CheckBox parent F array\n.props C element 1\n 10 Int 1\n.end\n"
       ".props C element 2\n 10 Int 2\n.end\n.proc main\n.end",
       true},
      {"INDEX that differs from the element",
       ".object F Form\n.object C CheckBox parent F array\n.props C element 2\n 10 Int 3\n.end\n.proc main\n.end",
       false},
      {"property index beyond the kind", ".object F Form\n.props F\n 25 Int 0\n.end\n.proc main\n.end", false},
      {"wrong value type", ".object F Form\n.props F\n 14 Int 0\n.end\n.proc main\n.end", false},
      {"integer above its maximum", ".object F Form\n.props F\n 0 Int 16\n.end\n.proc main\n.end", false},
      {"integer below its minimum", ".object F Form\n.props F\n 9 Int 0\n.end\n.proc main\n.end", false},
      {"integer at its limits", ".object F Form\n.props F\n 0 Int 15\n 9 Int 1\n.end\n.proc main\n.end", true},
      {"infinite Single", ".object F Form\n.props F\n 14 Raw 1 f32(inf)\n.end\n.proc main\n.end", false},
      {"object reference beyond the objects", ".object F Form\n.props F\n 5 Obj 1\n.end\n.proc main\n.end", false},
      {"form whose PARENT is its own control",
       ".object F Form\n.object C CheckBox parent F\n.props F\n 5 Obj C\n.end\n.proc main\n.end", false},
      {"PARENT naming an element without a set",
       ".object F Form\n.object A CheckBox parent F array\n.object C CheckBox parent F\n.props C\n 5 Obj A(5)\n.end\n"
       ".proc main\n.end",
       false},
      {"PARENT naming an element with a set",
       ".object F Form\n.object A Frame parent F array\n.object C CheckBox parent F\n.props A element 5\n 10 Int 5\n.end\n"
       ".props C\n 5 Obj A(5)\n.end\n.proc main\n.end",
       true},
  };
  check(std::begin(cases), std::end(cases));
}

// A plain .param also creates the matching local slot. The word nolocal leaves the slot out, so a
// case can declare a different one or none and make the two disagree. The length of a fixed string
// counts as part of its type, so 3 against 4 is a mismatch. The procedure under test mostly comes
// second, which keeps main as procedure 0.
TEST(Validator, ProcedureHeaders) {
  const Case cases[] = {
      {"module of a procedure", ".proc main module 1\n.end", false},
      {"declared parameter count", ".proc main\n.end\n.proc p\n .param a Int\n .paramcount 2\n.end", false},
      {"fewer locals than parameters", ".proc main\n.end\n.proc p\n .param a Int nolocal\n.end", false},
      {"local of a missing record type", ".proc main\n .local r Udt(0)\n.end", false},
      {"parameter of a missing record type", ".proc main\n.end\n.proc p\n .param r Sig(7 0) nolocal\n .local r Empty\n.end",
       false},
      {"result of a missing record type", ".proc main\n.end\n.proc p kind 2\n .result Sig(7 0)\n.end", false},
      {"kind 1 with a result", ".proc main\n.end\n.proc p kind 1\n .result Int\n.end", false},
      {"kind 3 without a result", ".proc main\n.end\n.proc p kind 3\n.end", false},
      {"kind 3 with a result", ".proc main\n.end\n.proc p kind 3\n .result Str\n.end", true},
      {"parameter and slot disagree", ".proc main\n.end\n.proc p\n .param a Int nolocal\n .local a Lng\n.end", false},
      {"fixed lengths disagree",
       ".proc main\n.end\n.proc p\n .param a FixedStr(3) nolocal\n .local a FixedStr(4)\n.end", false},
      {"first flag needs an Empty slot", ".proc main\n.end\n.proc p\n .param a Int first nolocal\n .local a Int\n.end",
       false},
      {"untyped parameter in an Empty slot", ".proc main\n.end\n.proc p\n .param a Untyped9\n.end", true},
  };
  check(std::begin(cases), std::end(cases));
}

// Each instruction is given an operand just outside its table or range, with some accepted
// neighbours to fix the edge. RESTORE may point one past the last item: with a single DATA item, 1
// loads and 2 does not. Nothing is pushed for instructions that would take a value from the stack,
// since the programs are only loaded.
TEST(Validator, InstructionOperands) {
  // Targets of OnErrorGoto and TrapDefine are instruction indexes in procedure 0, even when the
  // instruction stands in p. Target 1 would exist in p, but it is refused while main has a single
  // End and accepted once main has two. In an indexed property, 0x8000 is the element bit: 0x8018
  // means property 24, the last one a form has, and 0x8019 means 25.
  const Case cases[] = {
      {"constant", ".proc main\n PushStr 0\n.end", false},
      {"Unsupported constant", ".proc main\n Unsupported 1\n.end", false},
      {"dynamic property constant", ".proc main\n LoadDynamicObjectProperty 0\n.end", false},
      {"source file", ".proc main\n Source 1 0\n.end", false},
      {"record type id", ".proc main\n PushUdtId 0\n.end", false},
      {"global", ".proc main\n LoadGlobal 0\n.end", false},
      {"local", ".proc main\n .local a Int\n MakeRefLocal 1\n.end", false},
      {"array element record type", ".proc main\n .local a Empty\n LoadArr 0 a 1 Udt(0)\n.end", false},
      {"global array slot", ".proc main\n DimArr 1 0 1 Int\n.end", false},
      {"erase slot", ".proc main\n EraseSlot 0 0\n.end", false},
      {"jump target", ".proc main\n Jump 1\n.end", false},
      {"jump to the last instruction", ".proc main\n Jump 0\n.end", true},
      {"local error handler target", ".proc main\n OnErrorLocal 5\n.end", false},
      {"ON ERROR target in procedure 0",
       ".proc main\n End\n.end\n.proc p\n OnErrorGoto 1\n RetProc\n.end", false},
      {"trap handler target in procedure 0",
       ".proc main\n End\n.end\n.proc p\n PushInt 1\n TrapDefine 0 1\n RetProc\n.end", false},
      {"trap handler target valid in procedure 0",
       ".proc main\n End\n End\n.end\n.proc p\n TrapDefine 0 1\n.end", true},
      {"trap kind", ".proc main\n TrapDisable 4\n.end", false},
      {"trap state", ".proc main\n TrapSet 1 3\n.end", false},
      {"jump table", ".proc main\n OnJump 0 0\n.end", false},
      {"jump table entry", ".jumptable t main 0 1\n.proc main\n OnJump t 0\n.end", false},
      {"RUN mode", ".proc main\n Run 3\n.end", false},
      {"READ flag", ".proc main\n ReadData 2\n.end", false},
      {"RESTORE to the end of DATA", ".data \"1\"\n.proc main\n Restore 1\n.end", true},
      {"RESTORE beyond the end of DATA", ".data \"1\"\n.proc main\n Restore 2\n.end", false},
      {"call of a missing procedure", ".proc main\n Call 1 0\n.end", false},
      {"call with one argument too few",
       ".proc main\n Call p 1\n.end\n.proc p\n .param a Int\n .param b Int\n.end", false},
      {"built-in 156", ".proc main\n CallBuiltin 156 0\n.end", true},
      {"built-in 157", ".proc main\n CallBuiltin 157 0\n.end", false},
      {"property of a missing object", ".proc main\n LoadObjectProperty 0 0 0\n.end", false},
      {"property beyond the kind", ".object T Timer\n.proc main\n StoreObjectProperty T 6 0\n.end", false},
      {"indexed property with the element bit",
       ".object F Form\n.proc main\n LoadObjectIndexedProperty F 0x8018\n.end", true},
      {"indexed property beyond the kind",
       ".object F Form\n.proc main\n LoadObjectIndexedProperty F 0x8019\n.end", false},
      {"object push", ".proc main\n PushObject 0 0\n.end", false},
      {"object load", ".proc main\n ObjectLoad 0 0 0\n.end", false},
      {"control kind", ".proc main\n TypeOf 19\n.end", false},
      {"method of a kind without methods", ".object T Timer\n.proc main\n ObjectMethod T 0 0\n.end", false},
      {"method index beyond the list", ".object F Form\n.proc main\n ObjectMethodFn F 12 0\n.end", false},
      {"last method of a form", ".object F Form\n.proc main\n ObjectMethod F 11 0\n.end", true},
      {"INPUT prompt", ".proc main\n Input 1 0 0 0\n.end", false},
      {"INPUT without prompt", ".proc main\n Input 1 0 none 0\n.end", true},
      {"GET type code", ".proc main\n GetPut 0 0 9 0\n.end", false},
      {"GET record type", ".proc main\n GetPut 0 0 7 0\n.end", false},
  };
  check(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace kqvm
