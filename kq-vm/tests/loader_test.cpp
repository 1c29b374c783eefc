/*
 * Checks how a .kqc image is decoded and which message a damaged one gives. The table-driven tests
 * append a fragment of assembler text to a minimal program, load the result and compare the
 * returned text, which is "ok" or the German error. Many rows hold a single defect; others hold
 * two and so fix which check comes first. The last test loads one intact program and looks into
 * the decoded tables.
 */
#include <gtest/gtest.h>

#include "kq-vm/tests/test_images.h"

namespace kqvm {
namespace {

using testing::assemble_or_fail;
using testing::load_text;

// Every row starts from this valid program, so an expected error comes from the appended fragment.
// It also supplies the procedure main that some fragments name.
constexpr std::string_view kMain = ".proc main\n  Stmt 1\n  End\n.end\n";

// Wraps a detail in the message for a damaged file. A wrong magic and an unknown version have
// messages of their own and don't go through here.
std::string corrupt(std::string_view detail) { return "Beschädigte .kqc-Datei (" + std::string(detail) + ")"; }

struct Case {
  const char* name;
  std::string source;  // appended to the minimal program
  std::string expected;
};

// The rows follow the header from front to back. Three bytes are too few to judge the magic, but
// from four on a wrong magic is reported even if the file then breaks off. Version 3 with flags 1
// reports the version, so that is checked before the flags. Section offsets start at 120 at the
// lowest, hence the refused 119. Padding, trailing bytes and any order of table or layout are
// accepted.
TEST(Loader, HeaderAndSectionTable) {
  const Case cases[] = {
      {"three bytes", ".truncate 3", corrupt("unerwartetes Dateiende")},
      {"four bytes, wrong magic", ".header magic \"KQX\\0\"\n.truncate 4", "Keine .kqc-Datei (Magic fehlt)"},
      {"wrong magic wins over length", ".header magic \"XQC\\0\"\n.truncate 5", "Keine .kqc-Datei (Magic fehlt)"},
      {"five bytes", ".truncate 5", corrupt("unerwartetes Dateiende")},
      {"version 5", ".header version 5", "Unbekannte .kqc-Formatversion 5 (unterstützt: 4)"},
      {"version before flags", ".header version 3 flags 1", "Unbekannte .kqc-Formatversion 3 (unterstützt: 4)"},
      {"seven bytes", ".truncate 7", corrupt("unerwartetes Dateiende")},
      {"flags", ".header flags 1", corrupt("Header-Flags")},
      {"no section count", ".truncate 10", corrupt("unerwartetes Dateiende")},
      {"section count", ".header sections 8", corrupt("Abschnittsanzahl")},
      {"short table", ".truncate 60", corrupt("unerwartetes Dateiende")},
      {"unknown kind", ".section GLOB kind \"GLOX\"", corrupt("Abschnittstabelle")},
      {"duplicated kind", ".section GLOB kind \"CONS\"", corrupt("Abschnittstabelle")},
      {"offset below 120", ".section MODN offset 119", corrupt("Abschnittstabelle")},
      {"offset past the end", ".section OBJS offset 100000", corrupt("Abschnittstabelle")},
      {"size past the end", ".section OBJS size 100000", corrupt("Abschnittstabelle")},
      {"overlap", ".section SRCS offset 121", corrupt("überlappende Abschnitte")},
      {"empty section", ".section DATA size 0", corrupt("unerwartetes Dateiende")},
      {"padding between and after", ".section PROC pad 7\n.trailing 1 2 3", "ok"},
      {"any table order", ".table OBJS JMPT DATA PROC GLOB TYPS CONS SRCS MODN", "ok"},
      {"any layout order", ".layout OBJS JMPT DATA PROC GLOB TYPS CONS SRCS MODN", "ok"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the name tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(load_text(std::string(kMain) + c.source + "\n"), c.expected) << c.name;
}

// Several rows fix the order of checks. TypeInit kind 9 with extra 0 is refused for its kind, but
// with extra 1 for the extra, so the extra is judged first. An object's kind is judged before its
// name, and MODN is parsed before OBJS even where the layout puts OBJS first. Counts and lengths
// near the 32-bit limit must end as an unexpected end of file.
TEST(Loader, SectionContents) {
  const Case cases[] = {
      {"MODN without option base", ".section MODN raw text(\"MAIN\")", corrupt("unerwartetes Dateiende")},
      {"MODN with a byte too many", ".section MODN extra 0", corrupt("überzählige Abschnittsdaten")},
      {"bytes left in DATA", ".section DATA extra 1 2", corrupt("überzählige Abschnittsdaten")},
      {"constant that is not UTF-8", ".const \"a\\xff\"", corrupt("UTF-8")},
      {"overlong UTF-8", ".const \"\\xc0\\xaf\"", corrupt("UTF-8")},
      {"UTF-8 surrogate", ".const \"\\xed\\xa0\\x80\"", corrupt("UTF-8")},
      {"DATA item not UTF-8", ".data \"\\xe2\\x82\"", corrupt("UTF-8")},
      {"event name not UTF-8", ".object F Form\n.event F \"CL\\x80\" main", corrupt("UTF-8")},
      {"valid four-byte UTF-8", ".const \"\\xf0\\x9f\\x98\\x80\"", "ok"},
      {"huge list count", ".section CONS raw u32(0xFFFFFFFF) text(\"x\")", corrupt("unerwartetes Dateiende")},
      {"huge text length", ".section CONS raw u32(1) u32(0xFFFFFFF0) \"abc\"", corrupt("unerwartetes Dateiende")},
      {"global TypeInit kind 9", ".global g TypeInit(9 0)", corrupt("TypeInit")},
      {"global TypeInit kind 9 extra 1", ".global g TypeInit(9 1)", corrupt("TypeInit-Zusatz")},
      {"Udt extra 65536", ".global g TypeInit(7 65536)", corrupt("TypeInit-Zusatz")},
      {"Int with extra", ".global g TypeInit(0 3)", corrupt("TypeInit-Zusatz")},
      {"FixedStr any length", ".global g FixedStr(4000000000)", "ok"},
      {"object kind 19", ".object F 19", corrupt("Objektklasse")},
      {"object kind 19 before a bad name", ".object F 19 form \"\\xff\"", corrupt("Objektklasse")},
      {"duplicate initial property", ".object F Form\n.props F\n 14 Str \"a\"\n 14 Str \"b\"\n.end",
       corrupt("doppelte Anfangseigenschaft")},
      {"initial value type 6", ".object F Form\n.props F\n 14 Raw 6 0\n.end", corrupt("Anfangswerttyp")},
      {"Boolean initial value 2", ".object F Form\n.props F\n 12 Bool 2\n.end", corrupt("bool")},
      {"object reference tag 2", ".object F Form\n.props F\n 5 Raw 4 2\n.end", corrupt("bool")},
      {"object reference sub-tag 2", ".object F Form\n.props F\n 5 Raw 4 1 u16(0) 2\n.end", corrupt("bool")},
      {"property string not UTF-8", ".object F Form\n.props F\n 14 Str \"\\xff\"\n.end", corrupt("UTF-8")},
      {"control-array flag 2", ".section OBJS raw u32(1) text(\"F\") 0 text(\"\") 2 u16(0xFFFF) u32(0) u16(0xFFFF) u32(0)",
       corrupt("bool")},
      {"MODN fails before OBJS", ".section MODN raw text(\"\\xff\") 0\n.object F 19", corrupt("UTF-8")},
      {"parse order is fixed, not layout order",
       ".layout OBJS JMPT DATA PROC GLOB TYPS CONS SRCS MODN\n.section MODN extra 9\n.object F 19",
       corrupt("überzählige Abschnittsdaten")},
  };
  for (const Case& c : cases) EXPECT_EQ(load_text(std::string(kMain) + c.source + "\n"), c.expected) << c.name;
}

// The instruction count and the code length must agree: two End instructions with a count of 1
// leave a byte over, while one End with a count of 2 runs out of code. Raw .bytes rows write
// operands outside their range, or cut them short, such as 7 bytes for the double of PushDbl.
// PushStr 99 decodes well and is refused only by the later check of table references.
TEST(Loader, Procedures) {
  const Case cases[] = {
      {"empty procedure", ".proc empty\n.end", "ok"},
      {"code byte left over", ".proc p\n  End\n  End\n  .icount 1\n.end", corrupt("überzählige Abschnittsdaten")},
      {"code shorter than its count", ".proc p\n  End\n  .icount 2\n.end", corrupt("unerwartetes Dateiende")},
      {"code length past the section", ".proc p\n  End\n  .codelen 50\n.end", corrupt("unerwartetes Dateiende")},
      {"bad opcode", ".proc p\n  .bytes 0x08\n.end", corrupt("Opcode")},
      {"bad CmpOp", ".proc p\n  .bytes op(CmpI2) 6\n.end", corrupt("CmpOp")},
      {"bad bool operand", ".proc p\n  .bytes op(ArrBound) 2\n.end", corrupt("bool")},
      {"bad TypeInit operand", ".proc p\n  .bytes op(LoadArr) 0 u16(0) 1 9 u32(0)\n.end", corrupt("TypeInit")},
      {"truncated operand", ".proc p\n  .bytes op(PushDbl) 0 0 0 0 0 0 0\n.end", corrupt("unerwartetes Dateiende")},
      {"procedure kind 4", ".proc p kind 4\n.end", corrupt("Prozedurart")},
      {"signature code 10", ".proc p\n  .param x Sig(10) nolocal\n.end", corrupt("Signaturtyp")},
      {"result signature code 11", ".proc p kind 2\n  .result Sig(11)\n.end", corrupt("Signaturtyp")},
      {"parameter flag 2", ".proc p\n .param x Int\n.end\n.section PROC raw u32(1) text(\"p\") u16(0) 0 u32(1) text(\"x\") 0 2 0",
       corrupt("bool")},
      {"validator refusal", ".proc p\n  PushStr 99\n.end", corrupt("ungültige Tabellenreferenz oder Anfangsdaten")},
  };
  for (const Case& c : cases) EXPECT_EQ(load_text(std::string(kMain) + c.source + "\n"), c.expected) << c.name;
}

// Uses each kind of table once, with values that differ from their neighbours where a mix-up could
// go unnoticed, such as option base 1 for MAIN and 0 for LIB.
TEST(Loader, DecodesEveryTable) {
  const auto bytes = assemble_or_fail(R"(
.module MAIN base 1
.module LIB base 0
.source "main.bas" module MAIN
.source "lib.bas" module LIB
.main MAIN base 1
.type Point
  x Int
  y Dbl
.end
.global origin Udt(Point)
.global title$ FixedStr(8)
.proc main
  Stmt 10
  PushStr "hello"
  PushDbl 2.5
  Call twice 1
  End
.end
.proc twice kind 2 module LIB
  .param n Dbl
  .result Dbl
  .local tmp Str
top:
  LoadLocal n
  Jump top
.end
.data "1.5" 7
.jumptable t twice top top
.object Form1 Form
.object Check1 CheckBox parent Form1 array
.event Check1 CLICK main
.startform Form1
.props Check1 element 2
  10 Int 2
  17 Int 1
.end
)");
  auto program = load_program(bytes);
  ASSERT_TRUE(program.ok()) << program.error().to_string();
  // A reference into program, so it is valid only while program lives; the ASSERT above must pass
  // before it is formed.
  const Program& p = *program;
  EXPECT_EQ(p.main_name, "MAIN");
  EXPECT_EQ(p.main_option_base, 1);
  ASSERT_EQ(p.modules.size(), 2u);
  EXPECT_EQ(p.modules[1].name, "LIB");
  // Modules are referred to by index: 1 is LIB, the second one declared.
  EXPECT_EQ(p.source_files[1].module, 1);
  EXPECT_EQ(p.record_types[0].field_types[1].kind, ValueType::Dbl);
  EXPECT_EQ(p.global_types[1], (TypeInit{ValueType::FixedStr, 8}));
  EXPECT_EQ(p.global_names[0], "origin");
  EXPECT_EQ(p.constants.at(0).view(), "hello");
  ASSERT_EQ(p.procedures.size(), 2u);
  // Stmt, PushStr, PushDbl, Call and End make five, which puts PushDbl at index 2.
  EXPECT_EQ(p.procedures[0].code.size(), 5u);
  EXPECT_EQ(p.procedures[0].code[2].f64(0), 2.5);
  const Procedure& twice = p.procedures[1];
  EXPECT_EQ(twice.kind, 2);
  EXPECT_EQ(twice.param_count, 1);
  EXPECT_EQ(twice.module, 1);
  ASSERT_TRUE(twice.result.has_value());
  EXPECT_EQ(twice.result->code, 3);
  // The parameter n takes the first place among the local names, so tmp is at 1.
  EXPECT_EQ(twice.local_names[1], "tmp");
  EXPECT_EQ(p.data_items[0].text, "1.5");
  EXPECT_EQ(p.data_items[0].number, 7u);
  // Both entries name the label top, which stands before the first instruction of twice, so each
  // target is instruction 0.
  EXPECT_EQ(p.jump_tables[0].targets, (std::vector<std::uint32_t>{0, 0}));
  ASSERT_EQ(p.objects.size(), 2u);
  EXPECT_EQ(p.objects[1].form_name, "Form1");
  // The parent is an index into objects, here that of Form1.
  EXPECT_EQ(p.objects[1].parent, 0);
  EXPECT_EQ(p.objects[1].is_array, 1);
  EXPECT_EQ(p.event_bindings[0].event, "CLICK");
  EXPECT_EQ(p.start_form, 0);
  ASSERT_EQ(p.initial_properties.size(), 1u);
  EXPECT_EQ(p.initial_properties[0].element, 2u);
  // Both at and get throw on a mismatch, so a missing property 17 or a value of another type fails
  // the test too.
  EXPECT_EQ(std::get<std::int32_t>(p.initial_properties[0].properties.at(17)), 1);
}

}  // namespace
}  // namespace kqvm
