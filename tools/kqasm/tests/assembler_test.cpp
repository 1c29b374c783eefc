/*
 * Feeds small kqasm sources to the assembler and checks what comes back: the bytes of one
 * procedure, the fields of the assembled image, the finished file, or the error with its line.
 * Expected code is mostly spelled out byte by byte, so a changed encoding shows up directly. Whole
 * files are instead compared with the output of an ImageWriter, filled by hand or changed after
 * assembly, or with a second source that says the same in numbers. The tests share no state, and
 * each carries its own source, apart from the last, which reads example files from disk.
 */
#include "tools/kqasm/assembler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kqasm {
namespace {

// The failed expectation is not fatal: it prints the assembler's error and the caller goes on with
// an empty writer. Tests that index into the image therefore check sizes first with ASSERT_EQ
// where a failed assembly would leave nothing to index.
ImageWriter assembled(std::string_view source) {
  Result<ImageWriter> r = assemble_writer(source);
  EXPECT_TRUE(r.ok()) << format_error(r.error());
  return r.ok() ? r.value() : ImageWriter{};
}

Image image_of(std::string_view source) { return assembled(source).image; }

// Gives empty bytes when the procedure does not exist, so a source that failed to assemble shows
// up as a mismatch and not as a read past the end of the vector.
Bytes code_of(std::string_view source, size_t proc = 0) {
  Image im = image_of(source);
  return proc < im.procedures.size() ? im.procedures[proc].code.bytes() : Bytes{};
}

// Without .module and .source the image still gets one module, MAIN with option base 0, and one
// source file, main.bas, belonging to it. Comparing the written files also covers whatever else
// the writer derives from the image.
TEST(Assembler, MinimalSourceUsesDefaultModuleAndSourceFile) {
  Result<Bytes> text = assemble(".proc main\n  End\n.end\n");
  ASSERT_TRUE(text.ok()) << format_error(text.error());

  ImageWriter w;
  w.image.modules.push_back({"MAIN", 0});
  w.image.source_files.push_back({0, "main.bas"});
  Procedure p;
  p.name = "main";
  p.code.emit(Op::End);
  w.image.procedures.push_back(std::move(p));
  EXPECT_EQ(text.value(), w.write());
}

TEST(Assembler, OperandKinds) {
  const char* src = R"(
.type Point
  x Int
.end
.global g Lng
.object Form1 Form
.proc main
  .local a Int
  .local b Str
  Stmt 0x01020304
  PushInt -2
  PushSng 1.5
  PushDbl -inf
  PushCur 15000
  CmpStr Ge
  LoadArr true g 2 FixedStr(10)
  DimArr 0 b 1 Udt(Point)
  RedimArr 1 g 1 TypeInit(9 1)
  Input 2 false none 1
  GetPut 1 0 7 Point
  PushObject Form1 0
  Source "main.bas" 12
  ArrBound 2            ; numbers are checked only against the operand's width
  CallBuiltin PrintItem 1
  CallBuiltin 157 0     ; a built-in id as a number
.end
)";
  // Values are little-endian: -2 becomes FE FF, and 1.5 as a single is 3FC00000, stored 00 00 C0
  // 3F. PushCur stores its integer unscaled in eight bytes, so 15000 is 98 3A and six zeros. A
  // type takes a code and a 32-bit extra: FixedStr(10) is 06 with 10, Udt(Point) is 07 with record
  // index 0, and TypeInit(9 1) gives both parts as numbers. The word none becomes FF FF.
  EXPECT_EQ(code_of(src), (Bytes{0x00, 0x04, 0x03, 0x02, 0x01,
                                 0x10, 0xFE, 0xFF,
                                 0x12, 0x00, 0x00, 0xC0, 0x3F,
                                 0x13, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF,
                                 0x14, 0x98, 0x3A, 0, 0, 0, 0, 0, 0,
                                 0x95, 0x05,
                                 0x30, 0x01, 0x00, 0x00, 0x02, 0x06, 0x0A, 0, 0, 0,
                                 0x33, 0x00, 0x01, 0x00, 0x01, 0x07, 0, 0, 0, 0,
                                 0x34, 0x01, 0x00, 0x00, 0x01, 0x09, 0x01, 0, 0, 0,
                                 0xD2, 0x02, 0x00, 0xFF, 0xFF, 0x01,
                                 0xD4, 0x01, 0x00, 0x07, 0x00, 0x00,
                                 0xB6, 0x00, 0x00, 0x00,
                                 0x06, 0, 0, 0, 0, 12, 0, 0, 0,
                                 0x39, 0x02,
                                 0xB3, 31, 0, 1,
                                 0xB3, 157, 0, 0}));
}

// A label stands for an instruction index, not a byte offset: ahead is 3 although it lies 11 bytes
// into the code. OnErrorGoto and TrapDefine look their label up in procedure 0 even when used in
// worker, while OnErrorLocal looks in its own procedure.
TEST(Assembler, LabelsResolveInTheirProcedureAndInProcedureZero) {
  const char* src = R"(
.proc main
top:
  Jump ahead          ; 0
  Jump top            ; 1
handler: Resume0      ; 2
ahead:
  JumpIfFalse 99      ; 3: a number is taken as the index
  .bytes 0x17         ; 4: counts as one instruction
tail:
  Jump tail           ; 5
.end
.proc worker
again:
  OnErrorGoto handler ; procedure 0's label
  TrapDefine 1 ahead  ; procedure 0's label
  OnErrorLocal again  ; its own label
  OnJump sel 1
  RetProc
.end
.jumptable sel main top handler ahead 7
)";
  Image im = image_of(src);
  ASSERT_EQ(im.procedures.size(), 2u);
  EXPECT_EQ(im.procedures[0].code.bytes(),
            (Bytes{0xA0, 3, 0, 0, 0, 0xA0, 0, 0, 0, 0, 0xC5, 0xA1, 99, 0, 0, 0, 0x17, 0xA0, 5, 0, 0, 0}));
  // Five instructions and one .bytes line make six. If the raw byte were not counted, tail would
  // be 4 and the last jump would go to the wrong index.
  EXPECT_EQ(im.procedures[0].code.instruction_count(), 6u);
  EXPECT_EQ(im.procedures[1].code.bytes(),
            (Bytes{0xC0, 2, 0, 0, 0, 0xE0, 1, 3, 0, 0, 0, 0xC1, 0, 0, 0, 0, 0xA6, 0, 0, 1, 0xB1}));
  ASSERT_EQ(im.jump_tables.size(), 1u);
  // The table's first word after its name is the procedure whose labels it uses, so top, handler
  // and ahead give 0, 2 and 3. The 7 is taken as written, though main has only six instructions.
  // OnJump refers to sel before the table is declared.
  EXPECT_EQ(im.jump_tables[0].entries, (std::vector<uint32_t>{0, 2, 3, 7}));
}

// Declared constants keep their places even when equal, so "dup" fills both 1 and 2. A string
// operand takes the first equal entry, here 1, and is appended only if there is none: "new"
// becomes 3 and is found again by Unsupported. The operand 4 is a plain index, written before the
// line that adds constant 4.
TEST(Assembler, ConstantsAreInterned) {
  const char* src = R"(
.const greeting "Hello"
.const "dup"
.const "dup"
.proc main
  PushStr "Hello"
  PushStr "new"
  PushStr greeting
  PushStr "dup"
  Unsupported "new"
  LoadDynamicObjectProperty 4
  PushStr "esc\t\"\\\x00\xFF\u{E4}\u{1F600}"
.end
)";
  Image im = image_of(src);
  EXPECT_EQ(im.constants, (std::vector<std::string>{"Hello", "dup", "dup", "new",
                                                    std::string("esc\t\"\\\0\xFF\xC3\xA4\xF0\x9F\x98\x80", 14)}));
  EXPECT_EQ(im.procedures[0].code.bytes(),
            (Bytes{0x15, 0, 0, 0x15, 3, 0, 0x15, 0, 0, 0x15, 1, 0, 0x05, 3, 0, 0xBA, 4, 0, 0x15, 4, 0}));
}

// Names may be used before their declaration: main calls add and restores to the data item second,
// both of which come later. Record types, globals, procedures and data items all resolve to their
// index in order of declaration.
TEST(Assembler, DeclarationsAndNames) {
  const char* src = R"(
.module Lib base 1
.module Second
.source "a.bas" module Lib
.source "b.bas"
.main "Top" base 1
.type Inner
  n Lng
.end
.type Outer
  i Udt(Inner)
  s FixedStr(4)
  later Udt(2)
.end
.global counter Lng
.global pt Udt(Outer)
.proc main
  Call add 2
  LoadGlobal pt
  Restore second
  End
.end
.proc add module Second
  .param x Int
  .param y Udt(Inner) second
  .param z Str first nolocal
  .local z Empty
  .local tmp Dbl
  .result Lng
  LoadLocal tmp
  RetFn
.end
.proc sub kind 3
  .paramcount 7
  .icount 9
  .codelen 1
  RetProc
.end
.proc plain
  RetProc
.end
.data "1" 10
.data second "x"
)";
  Image im = image_of(src);
  ASSERT_EQ(im.modules.size(), 2u);
  EXPECT_EQ(im.modules[0].name, "Lib");
  EXPECT_EQ(im.modules[0].option_base, 1);
  ASSERT_EQ(im.source_files.size(), 2u);
  EXPECT_EQ(im.source_files[0].module, 0);
  EXPECT_EQ(im.source_files[1].module, 1);  // the last module declared
  EXPECT_EQ(im.main_name, "Top");
  EXPECT_EQ(im.main_option_base, 1);
  ASSERT_EQ(im.record_types.size(), 2u);
  // Udt(2) is accepted as a number although the source declares only record types 0 and 1; a name
  // would have to be resolved.
  EXPECT_EQ(im.record_types[1].fields, (std::vector<TypeInit>{TypeInit::udt(0), TypeInit::fixed_str(4), TypeInit::udt(2)}));
  EXPECT_EQ(im.globals[1].type, TypeInit::udt(1));

  const Procedure& main = im.procedures[0];
  EXPECT_EQ(main.kind, 0);
  EXPECT_EQ(main.code.bytes(), (Bytes{0xB0, 1, 0, 2, 0x20, 1, 0, 0xD1, 1, 0, 0, 0, 0x02}));

  const Procedure& add = im.procedures[1];
  // No kind is written for main, add or plain. The first procedure gets 0, add, which has a
  // result, gets 2, and plain gets 1; sub states its own 3.
  EXPECT_EQ(add.kind, 2);
  EXPECT_EQ(add.module, 1);
  ASSERT_EQ(add.parameters.size(), 3u);
  EXPECT_EQ(add.parameters[1].type.code, 7);
  EXPECT_EQ(add.parameters[1].type.extra, 0u);
  EXPECT_EQ(add.parameters[1].second_flag, 1);
  EXPECT_EQ(add.parameters[2].first_flag, 1);
  // Each parameter also makes a local of its type unless it says nolocal. So x and y take slots 0
  // and 1, z is declared by hand as slot 2, and tmp lands in slot 3, which is the operand of
  // LoadLocal below.
  ASSERT_EQ(add.locals.size(), 4u);
  EXPECT_EQ(add.locals[0].type, TypeInit(ValueType::Int));
  EXPECT_EQ(add.locals[1].type, TypeInit::udt(0));
  EXPECT_EQ(add.locals[2].type, TypeInit(ValueType::Empty));
  EXPECT_EQ(add.code.bytes(), (Bytes{0x22, 3, 0, 0xB2}));
  ASSERT_TRUE(add.result.has_value());
  EXPECT_EQ(add.result->code, 1);

  const Procedure& sub = im.procedures[2];
  EXPECT_EQ(sub.kind, 3);
  // The stated counts replace the real ones: sub has no parameters and a single instruction, yet
  // the image carries 7 and 9.
  EXPECT_EQ(sub.declared_param_count, 7);
  EXPECT_EQ(sub.instruction_count, 9u);
  EXPECT_EQ(sub.code_length, 1u);
  EXPECT_EQ(im.procedures[3].kind, 1);
  EXPECT_EQ(im.data_items[0].number, 10u);
}

// Objects, like procedures, are named before or after their declaration: the event binds to
// Cmd_Click, which follows later. Numbers work in place of names, as in Odd with kind 19 and
// parent 0.
TEST(Assembler, FormsObjectsEventsAndProperties) {
  const char* src = R"(
.object Form1 Form
.object Cmd CommandButton array parent Form1
.object Odd 19 parent 0 form "other"
.event Cmd CLICK Cmd_Click
.startform Form1
.props Form1
  14 Str "Title"
  8 Bool true
  0 Int -3
  5 Obj none
  3 List 1 2
  2 Sng 0.5
.end
.props Cmd element 2
  5 Obj Cmd(1)
  5 Obj Form1
  9 Raw 6 0xAB
.end
.proc main
  End
.end
.proc Cmd_Click kind 1
  RetProc
.end
)";
  Image im = image_of(src);
  ASSERT_EQ(im.objects.size(), 3u);
  EXPECT_EQ(im.objects[1].form_name, "Form1");  // the parent's name by default
  EXPECT_EQ(im.objects[1].parent, 0);
  EXPECT_EQ(im.objects[1].is_array, 1);
  EXPECT_EQ(im.objects[1].kind, 3);
  EXPECT_EQ(im.objects[0].form_name, "");
  EXPECT_EQ(im.objects[0].parent, kNoIndex);
  EXPECT_EQ(im.objects[2].form_name, "other");
  EXPECT_EQ(im.objects[2].kind, 19);
  ASSERT_EQ(im.event_bindings.size(), 1u);
  EXPECT_EQ(im.event_bindings[0].event, "CLICK");
  EXPECT_EQ(im.event_bindings[0].object, 1);
  EXPECT_EQ(im.event_bindings[0].procedure, 1);
  EXPECT_EQ(im.start_form, 0);

  ImageWriter w = assembled(src);
  // The property sets are checked as bytes at the end of the OBJS section. The expected tail is a
  // 32-bit count of sets, then for each set the object (16 bits), the element (32 bits), the
  // number of entries (32 bits) and the entries, each a 16-bit property number with its value. A
  // set without an element word has element 0.
  Bytes objs = w.section_contents(Section::OBJS);
  Bytes sets;
  put_u32(sets, 2);
  put_u16(sets, 0);
  put_u32(sets, 0);
  put_u32(sets, 6);
  for (auto [i, v] : std::vector<std::pair<uint16_t, InitialValue>>{
           {14, InitialValue::of_text("Title")}, {8, InitialValue::of_bool(1)}, {0, InitialValue::of_integer(-3)},
           {5, InitialValue::no_object()}, {3, InitialValue::of_list({1, 2})}, {2, InitialValue::of_single(0.5f)}}) {
    put_u16(sets, i);
    put_initial_value(sets, v);
  }
  put_u16(sets, 1);
  put_u32(sets, 2);
  put_u32(sets, 3);
  // Entries keep the order of the source and repeats stay, so property 5 appears twice. Cmd(1)
  // means element 1 of object 1; Form1 alone means object 0.
  for (auto [i, v] : std::vector<std::pair<uint16_t, InitialValue>>{
           {5, InitialValue::of_element(1, 1)}, {5, InitialValue::of_object(0)}, {9, InitialValue::of_raw(6, {0xAB})}}) {
    put_u16(sets, i);
    put_initial_value(sets, v);
  }
  // Fatal on purpose: with a shorter section the subtraction below would step before its
  // beginning.
  ASSERT_GE(objs.size(), sets.size());
  EXPECT_EQ(Bytes(objs.end() - static_cast<long>(sets.size()), objs.end()), sets);
}

// Names of properties and control kinds give the bytes that their numbers give.
TEST(Assembler, PropertiesAndKindsByName) {
  // Both texts are appended to the same head, so the two files must agree in every byte.
  struct Case {
    const char* by_name;
    const char* by_number;
  };
  const char* head = ".object Form1 Form\n.object Label1 Label parent Form1\n.object Ok CommandButton array parent Form1\n";
  // A property name has no number of its own; it depends on the kind of the object. CAPTION is 14
  // on a Form, 18 on a Label and 16 on a CommandButton. Letter case does not matter, and
  // Label1.CAPTION fills two operands, just as Label1 LEFT does.
  const Case cases[] = {
      {".props Form1\n  CAPTION Str \"T\"\n  visible Bool true\n.end\n", ".props 0\n  14 Str \"T\"\n  8 Bool true\n.end\n"},
      {".props Label1\n  Caption Str \"x\"\n  BORDERSTYLE Int 1\n.end\n",
       ".props 1\n  18 Str \"x\"\n  17 Int 1\n.end\n"},
      {".props Ok element 1\n  CAPTION Str \"OK\"\n  INDEX Int 1\n.end\n",
       ".props 2 element 1\n  16 Str \"OK\"\n  10 Int 1\n.end\n"},
      {".proc main\n  PushStr \"a\"\n  StoreObjectProperty Label1.CAPTION false\n  LoadObjectProperty Form1.caption true\n"
       "  Pop\n  PushInt 1\n  LoadObjectIndexedProperty Ok.CAPTION\n  Pop\n  End\n.end\n",
       ".proc main\n  PushStr \"a\"\n  StoreObjectProperty 1 18 false\n  LoadObjectProperty 0 14 true\n"
       "  Pop\n  PushInt 1\n  LoadObjectIndexedProperty 2 16\n  Pop\n  End\n.end\n"},
      {".proc main\n  PushInt 3\n  StoreObjectProperty Label1 LEFT false\n  End\n.end\n",
       ".proc main\n  PushInt 3\n  StoreObjectProperty Label1 3 false\n  End\n.end\n"},
  };
  for (const Case& c : cases) {
    Result<Bytes> named = assemble(std::string(head) + c.by_name);
    Result<Bytes> numbered = assemble(std::string(head) + c.by_number);
    ASSERT_TRUE(named.ok()) << c.by_name << format_error(named.error());
    ASSERT_TRUE(numbered.ok()) << c.by_number << format_error(numbered.error());
    EXPECT_EQ(named.value(), numbered.value()) << c.by_name;
  }
  EXPECT_EQ(image_of(".object T Timer\n.object S SpinControl\n.proc main\n  End\n.end\n").objects[1].kind, 18);
}

TEST(Assembler, ImageHooksFromText) {
  const char* body = ".proc main\n  End\n.end\n";
  std::string hooked = std::string(body) +
                       ".header magic \"KQC\\x01\" version 5 flags 2 sections 8\n"
                       ".section CONS raw u32(1) text(\"\\xC3\") 7\n"
                       ".section GLOB extra 0 0\n"
                       ".section TYPS kind \"ZZZZ\"\n"
                       ".section DATA offset 119\n"
                       ".section JMPT size 4096\n"
                       ".section OBJS pad 2\n"
                       ".table OBJS MODN MODN SRCS CONS TYPS GLOB PROC DATA JMPT\n"
                       ".layout MODN SRCS CONS TYPS GLOB PROC DATA JMPT OBJS\n"
                       ".trailing \"end\" u16(0xABCD) i16(-1) op(LsetRset)\n"
                       ".truncate 4000\n";
  // Starts from the same body without hooks, so the two files can differ only in what the
  // directives and the assignments below set.
  ImageWriter w = assembled(body);
  w.magic = {'K', 'Q', 'C', 1};
  w.version = 5;
  w.flags = 2;
  w.section_count = 8;
  // raw replaces the whole contents: u32(1) gives 1 0 0 0, text writes a 32-bit length of 1 before
  // its byte C3, and the bare 7 is one byte.
  w.section(Section::CONS).contents = Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0xC3, 7};
  w.section(Section::GLOB).extra = {0, 0};
  w.section(Section::TYPS).kind = FourCC{'Z', 'Z', 'Z', 'Z'};
  w.section(Section::DATA).offset = 119;
  w.section(Section::JMPT).size = 4096;
  w.section(Section::OBJS).padding_before = 2;
  // The table lists MODN twice and has ten entries while the header says 8: neither is adjusted to
  // the other. The .layout line has no assignment here, so its order must match what the writer
  // does by itself.
  w.table_order = {Section::OBJS, Section::MODN, Section::MODN, Section::SRCS, Section::CONS,
                   Section::TYPS, Section::GLOB, Section::PROC, Section::DATA, Section::JMPT};
  w.trailing = {'e', 'n', 'd', 0xCD, 0xAB, 0xFF, 0xFF, 0xD6};
  w.truncate_to = 4000;
  Result<Bytes> text = assemble(hooked);
  ASSERT_TRUE(text.ok()) << format_error(text.error());
  EXPECT_EQ(text.value(), w.write());
}

TEST(Assembler, ErrorsCarryTheLine) {
  // line counts from 1, and message is only a part of the expected text, so the wording around it
  // may change.
  struct Case {
    const char* source;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {".proc main\n  Nop\n.end", 2, "unknown instruction 'Nop'"},
      {".proc main\n  PushInt\n.end", 2, "PushInt takes 1 operand(s), found 0"},
      {".proc main\n  PushInt 32768\n.end", 2, "out of range -32768..32767"},
      {".proc main\n  Stmt -1\n.end", 2, "out of range 0..4294967295"},
      {".proc main\n\n  Jump nowhere\n.end", 3, "unknown label 'nowhere'"},
      {".proc main\nx:\nx: End\n.end", 3, "label 'x' defined twice"},
      {".proc main\n  LoadGlobal g\n.end", 2, "unknown global 'g'"},
      {".global g Int\n.global g Lng\n.proc main\n  LoadGlobal g\n.end", 4, "declared 2 times"},
      {".proc main\n  PushStr \"abc\n.end", 2, "unterminated string"},
      {".proc main\n  PushStr \"\\q\"\n.end", 2, "unknown escape"},
      {"\n.proc main\n  End\n", 2, ".proc without .end"},
      {".proc a\n.proc b\n.end", 2, "inside a block"},
      {".end", 1, ".end without a block"},
      {".bogus", 1, "unknown directive '.bogus'"},
      {"End", 1, "expected a directive"},
      {".global g Float", 1, "unknown type 'Float'"},
      {".global g FixedStr", 1, "FixedStr needs (...)"},
      {".proc main\n  CmpI2 Equal\n.end", 2, "unknown comparison 'Equal'"},
      {".proc main\n  CallBuiltin Print 1\n.end", 2, "unknown built-in 'Print'"},
      {".proc main\n  CallBuiltin 65536 1\n.end", 2, "out of range 0..65535"},
      {".proc main\n  .param a Variant\n.end", 2, "unknown signature type"},
      {".proc main\n  .bytes 256\n.end", 2, "out of range 0..255"},
      {".proc main\n  .bytes q16(1)\n.end", 2, "unknown byte form"},
      {".object F Gadget", 1, "unknown control kind"},
      {".object L Label\n.props L\n  CAPTON Str \"x\"\n.end", 3, "unknown property 'CAPTON' of Label 'L'"},
      {".object T Timer\n.proc main\n  LoadObjectProperty T.CAPTION false\n.end", 3,
       "unknown property 'CAPTION' of Timer 'T'"},
      {".object T Timer\n.proc main\n  LoadObjectProperty U.TAG false\n.end", 3, "unknown object 'U'"},
      {".proc main\n  LoadObjectProperty 4 TAG false\n.end", 2, "which the source does not declare"},
      {".object T Timer\n.proc main\n  LoadObjectProperty T.TAG\n.end", 3, "takes 3 operand(s), found 2"},
      {".section XYZW raw 0", 1, "unknown section 'XYZW'"},
      {".header magic \"KQ\"", 1, "magic must be 4 bytes"},
      {".proc main\n  OnJump t 0\n.end", 2, "unknown jump table 't'"},
      {".proc main\n  End\n.end\n.jumptable t main a", 4, "unknown label 'a'"},
      {".props 0\n  1 Float 2\n.end", 2, "unknown value type"},
      {".proc main\n  PushInt 1 ; ok\n  Pop $\n.end", 3, "unexpected character '$'"},
      {".proc main\n  PushInt 1.5\n.end", 2, "not an integer"},
      {".proc main\n  PushDbl x\n.end", 2, "expected a number"},
  };
  for (const Case& c : cases) {
    Result<Bytes> r = assemble(c.source);
    // Fatal, because there is no error to read below if the source assembled after all.
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error().line, c.line) << c.source;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos)
        << c.source << "\n  got: " << r.error().message;
  }
  EXPECT_EQ(format_error({7, "boom"}), "line 7: boom");
}

// Checks only that the examples assemble; nothing compares their bytes. The build must define
// KQASM_EXAMPLES_DIR.
TEST(Assembler, ExamplesAssemble) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KQASM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".kqs") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    Result<Bytes> r = assemble(text.str());
    EXPECT_TRUE(r.ok()) << entry.path() << ": " << (r.ok() ? "" : format_error(r.error()));
    ++seen;
  }
  // Without this floor the test would pass on a directory that holds no .kqs files, since the loop
  // would check nothing.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace kqasm
