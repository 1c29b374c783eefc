// The instruction set as the assembler knows it: name, opcode byte and operand kinds.
// Typed independently of the VM so that a slip in one table cannot hide in the other.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kqasm {

// An operand's stored width plus what a name in that position refers to.
enum class Operand : uint8_t {
  // The value 0, and so what unused entries of OpInfo::operands hold. Each kind also needs a case
  // in operand_width, which returns 0 for a kind it does not list.
  U8,          // count, code or kind
  // Takes a whole byte, so values other than 0 and 1 fit as well. Where a Slot operand occurs, a
  // Bool comes directly before it.
  Bool,        // one byte, 0 or 1 when well formed
  // takes_property looks for this kind right after Object. Giving a property operand another
  // 16-bit kind would keep the encoding but stop Object.PROPERTY from being split into two
  // operands.
  U16,         // property, method, field index
  U32,         // line, column, length
  I16,
  I32,
  // Carries the literal of PushCur as a 64-bit integer, not as a floating value.
  I64,
  // The literal of PushSng, half the size of the F64 in PushDbl: PushSng takes 5 bytes with its
  // opcode, PushDbl 9.
  F32,
  F64,
  // One operand although it stores two values, so it counts once towards kMaxOperands and adds 5
  // bytes. LoadArr thus spans 1 + 2 + 1 + 5 = 9 operand bytes for Bool, Slot, U8 and this.
  TypeInit,    // u8 kind + u32 extra
  // The comparison is an operand rather than part of the opcode, so one instruction per value
  // type, CmpI2 to CmpStr, covers the different tests.
  CmpOp,       // u8
  Const,       // u16 constant index
  // Kept apart from Const because 65535 means that there is no prompt here, so a constant with
  // that index cannot serve as one. Input is the one row that uses it.
  Prompt,      // u16 constant index, 65535 for none
  // The .global lines stand outside procedures, so a name here does not depend on which procedure
  // holds the instruction.
  Global,      // u16
  // Slots belong to one procedure. The reader appends one for each .local line and for each .param
  // line without nolocal, in source order, so moving such a line renumbers the slots after it.
  Local,       // u16
  // The number alone is ambiguous: slot 3 may be a global or a local. The Bool must therefore be
  // known first, and rows with a Slot begin with Bool, Slot.
  Slot,        // u16 global or local slot, chosen by the preceding Bool operand
  RecordType,  // u16
  Procedure,   // u16
  // Comes first in the rows that have it, and takes_property relies on that by testing
  // operands[0].
  Object,      // u16
  // Used by OnJump. The jump targets live in a .jumptable line outside the procedure, so the
  // instruction keeps its size whatever the number of entries.
  JumpTable,   // u16
  SourceFile,  // u32
  // Counts items, not bytes: the reader gives a label the number of items before it, so a label
  // ahead of the third instruction is 2. A target written as a number must be adjusted when an
  // instruction is inserted before it; a label moves with its line.
  Target,      // u32 instruction index in the holding procedure
  // Same width as Target but counted in procedure 0, even when the instruction stands in another
  // procedure. OnErrorGoto uses this and OnErrorLocal uses Target, so swapping the kinds would
  // point into the wrong code.
  Target0,     // u32 instruction index in procedure 0
  // Counts .data items from 0 over the whole source. A label on the third .data line stands for 2.
  DataItem,    // u32
  Builtin,     // u16 built-in id
};

// Bytes an operand of the kind takes in the code.
unsigned operand_width(Operand kind);

// X(name, opcode, (operand kinds...)) in the instruction set's variant order.
#define KQASM_INSTRUCTIONS(X)                                         \
  X(Stmt, 0x00, (U32))                                                \
  X(SetErl, 0x01, (U32))                                              \
  X(End, 0x02, ())                                                    \
  X(StopInstr, 0x03, ())                                              \
  X(SystemInstr, 0x04, ())                                            \
  X(Unsupported, 0x05, (Const))                                       \
  X(Source, 0x06, (SourceFile, U32))                                  \
  X(InitStmt, 0x07, (U32))                                            \
  X(PushInt, 0x10, (I16))                                             \
  X(PushLng, 0x11, (I32))                                             \
  X(PushSng, 0x12, (F32))                                             \
  X(PushDbl, 0x13, (F64))                                             \
  X(PushCur, 0x14, (I64))                                             \
  X(PushStr, 0x15, (Const))                                           \
  X(Dup, 0x16, ())                                                    \
  X(Pop, 0x17, ())                                                    \
  X(PushUdtId, 0x18, (RecordType))                                    \
  X(LoadGlobal, 0x20, (Global))                                       \
  X(StoreGlobal, 0x21, (Global))                                      \
  X(LoadLocal, 0x22, (Local))                                         \
  X(StoreLocal, 0x23, (Local))                                        \
  X(LoadRef, 0x24, (Local))                                           \
  X(StoreRef, 0x25, (Local))                                          \
  X(MakeRefGlobal, 0x26, (Global))                                    \
  X(MakeRefLocal, 0x27, (Local))                                      \
  X(MakeRefElem, 0x28, (U8))                                          \
  X(MakeRefField, 0x29, (U16))                                        \
  X(LoadArr, 0x30, (Bool, Slot, U8, TypeInit))                        \
  X(LoadElem, 0x31, (U8))                                             \
  X(StoreElem, 0x32, (U8))                                            \
  X(DimArr, 0x33, (Bool, Slot, U8, TypeInit))                         \
  X(RedimArr, 0x34, (Bool, Slot, U8, TypeInit))                       \
  X(EraseSlot, 0x35, (Bool, Slot))                                    \
  X(LoadField, 0x36, (U16))                                           \
  X(StoreField, 0x37, (U16))                                          \
  X(CopyRec, 0x38, ())                                                \
  X(ArrBound, 0x39, (Bool))                                           \
  X(FixStr, 0x3A, (U32))                                              \
  X(CommonArr, 0x3B, (Bool, Slot, U8, TypeInit))                      \
  X(AddI2, 0x40, ())                                                  \
  X(AddI4, 0x41, ())                                                  \
  X(AddR4, 0x42, ())                                                  \
  X(AddR8, 0x43, ())                                                  \
  X(AddCy, 0x44, ())                                                  \
  X(SubI2, 0x45, ())                                                  \
  X(SubI4, 0x46, ())                                                  \
  X(SubR4, 0x47, ())                                                  \
  X(SubR8, 0x48, ())                                                  \
  X(SubCy, 0x49, ())                                                  \
  X(MulI2, 0x4A, ())                                                  \
  X(MulI4, 0x4B, ())                                                  \
  X(MulR4, 0x4C, ())                                                  \
  X(MulR8, 0x4D, ())                                                  \
  X(MulCy, 0x4E, ())                                                  \
  X(NegI2, 0x4F, ())                                                  \
  X(NegI4, 0x50, ())                                                  \
  X(NegR4, 0x51, ())                                                  \
  X(NegR8, 0x52, ())                                                  \
  X(NegCy, 0x53, ())                                                  \
  X(DivR4, 0x54, ())                                                  \
  X(DivR8, 0x55, ())                                                  \
  X(IDivI2, 0x56, ())                                                 \
  X(IDivI4, 0x57, ())                                                 \
  X(ModI2, 0x58, ())                                                  \
  X(ModI4, 0x59, ())                                                  \
  X(PowR8, 0x5A, ())                                                  \
  X(Concat, 0x5B, ())                                                 \
  X(ConvI2I4, 0x60, ())                                               \
  X(ConvI2R4, 0x61, ())                                               \
  X(ConvI2R8, 0x62, ())                                               \
  X(ConvI2Cy, 0x63, ())                                               \
  X(ConvI4I2, 0x64, ())                                               \
  X(ConvI4R4, 0x65, ())                                               \
  X(ConvI4R8, 0x66, ())                                               \
  X(ConvI4Cy, 0x67, ())                                               \
  X(ConvR4I2, 0x68, ())                                               \
  X(ConvR4I4, 0x69, ())                                               \
  X(ConvR4R8, 0x6A, ())                                               \
  X(ConvR4Cy, 0x6B, ())                                               \
  X(ConvR8I2, 0x6C, ())                                               \
  X(ConvR8I4, 0x6D, ())                                               \
  X(ConvR8R4, 0x6E, ())                                               \
  X(ConvR8Cy, 0x6F, ())                                               \
  X(ConvCyI2, 0x70, ())                                               \
  X(ConvCyI4, 0x71, ())                                               \
  X(ConvCyR4, 0x72, ())                                               \
  X(ConvCyR8, 0x73, ())                                               \
  X(NotI2, 0x80, ())                                                  \
  X(NotI4, 0x81, ())                                                  \
  X(AndI2, 0x82, ())                                                  \
  X(AndI4, 0x83, ())                                                  \
  X(OrI2, 0x84, ())                                                   \
  X(OrI4, 0x85, ())                                                   \
  X(XorI2, 0x86, ())                                                  \
  X(XorI4, 0x87, ())                                                  \
  X(EqvI2, 0x88, ())                                                  \
  X(EqvI4, 0x89, ())                                                  \
  X(ImpI2, 0x8A, ())                                                  \
  X(ImpI4, 0x8B, ())                                                  \
  X(CmpI2, 0x90, (CmpOp))                                             \
  X(CmpI4, 0x91, (CmpOp))                                             \
  X(CmpR4, 0x92, (CmpOp))                                             \
  X(CmpR8, 0x93, (CmpOp))                                             \
  X(CmpCy, 0x94, (CmpOp))                                             \
  X(CmpStr, 0x95, (CmpOp))                                            \
  X(Jump, 0xA0, (Target))                                             \
  X(JumpIfFalse, 0xA1, (Target))                                      \
  X(JumpIfTrue, 0xA2, (Target))                                       \
  X(Gosub, 0xA3, (Target))                                            \
  X(RetGosub, 0xA4, ())                                               \
  X(RetGosubTo, 0xA5, (Target))                                       \
  X(OnJump, 0xA6, (JumpTable, Bool))                                  \
  X(Run, 0xA7, (U8))                                                  \
  X(Call, 0xB0, (Procedure, U8))                                      \
  X(RetProc, 0xB1, ())                                                \
  X(RetFn, 0xB2, ())                                                  \
  X(CallBuiltin, 0xB3, (Builtin, U8))                                 \
  X(LoadObjectProperty, 0xB4, (Object, U16, Bool))                    \
  X(StoreObjectProperty, 0xB5, (Object, U16, Bool))                   \
  X(PushObject, 0xB6, (Object, Bool))                                 \
  X(TypeOf, 0xB7, (U8))                                               \
  X(ObjectMethod, 0xB8, (Object, U16, U8))                            \
  X(ObjectLoad, 0xB9, (Object, Bool, Bool))                           \
  X(LoadDynamicObjectProperty, 0xBA, (Const))                         \
  X(StoreDynamicObjectProperty, 0xBB, (Const))                        \
  X(LoadObjectIndexedProperty, 0xBC, (Object, U16))                   \
  X(ObjectMethodFn, 0xBD, (Object, U16, U8))                          \
  X(StoreObjectIndexedProperty, 0xBE, (Object, U16))                  \
  X(TrapDefine, 0xE0, (U8, Target0))                                  \
  X(TrapDisable, 0xE1, (U8))                                          \
  X(TrapSet, 0xE2, (U8, U8))                                          \
  X(EventSwitch, 0xE3, (Bool))                                        \
  X(Doevents, 0xE4, ())                                               \
  X(Sleep, 0xE5, (Bool))                                              \
  X(OnErrorGoto, 0xC0, (Target0))                                     \
  X(OnErrorLocal, 0xC1, (Target))                                     \
  X(OnErrorDisable, 0xC2, ())                                         \
  X(OnErrorLocalDisable, 0xC3, ())                                    \
  X(OnErrorResumeNext, 0xC4, (Bool))                                  \
  X(Resume0, 0xC5, ())                                                \
  X(ResumeNext, 0xC6, ())                                             \
  X(ResumeLabel, 0xC7, (Target))                                      \
  X(RaiseError, 0xC8, ())                                             \
  X(LoadErr, 0xC9, ())                                                \
  X(LoadErl, 0xCA, ())                                                \
  X(SetErr, 0xCB, ())                                                 \
  X(ReadData, 0xD0, (U8))                                             \
  X(Restore, 0xD1, (DataItem))                                        \
  X(Input, 0xD2, (U8, Bool, Prompt, Bool))                            \
  X(InputFile, 0xD3, (U8, Bool))                                      \
  X(GetPut, 0xD4, (Bool, Bool, U8, RecordType))                       \
  X(Field, 0xD5, (U8))                                                \
  X(LsetRset, 0xD6, (Bool))

// Numbered by row, not by opcode byte: PushInt is 8 although its opcode is 0x10. TrapDefine with
// 0xE0 comes before OnErrorGoto with 0xC0 for the same reason, and sorting the rows by opcode
// would renumber the enumerators.
enum class Op : uint8_t {
// Takes the name from each row and ignores the rest. The lookup table expands the same rows, which
// keeps enumerator and table index equal.
#define KQASM_ENUM(name, opcode, operands) name,
  KQASM_INSTRUCTIONS(KQASM_ENUM)
#undef KQASM_ENUM
};

// LoadArr, Input and GetPut use all four. A row with a fifth operand would index past the array
// while the constexpr table is built, which stops compilation.
inline constexpr unsigned kMaxOperands = 4;

// One row of the instruction table. Rows are built at compile time and handed out by reference or
// pointer, so a caller may keep a pointer for the whole run.
struct OpInfo {
  // Views the row name turned into a string literal, so it does not dangle; find_op compares it
  // byte for byte.
  std::string_view name;
  // The byte that stands for the instruction in the code. Its values have gaps between groups, so
  // it is no index into op_table.
  uint8_t opcode;
  // Tells how many entries of operands count. The rest are U8 by zero initialisation, so a loop
  // over the full array would see operands that do not exist: Dup has 0 here and four U8 entries.
  uint8_t operand_count;
  std::array<Operand, kMaxOperands> operands;
};

// All 153 instructions in variant order; indexed by `Op`.
std::span<const OpInfo> op_table();
// Does no range check, so op must be one of the enumerators.
const OpInfo& op_info(Op op);
// Exact, case-sensitive name lookup; nullptr when unknown.
const OpInfo* find_op(std::string_view name);
// Whether the instruction's first two operands are an object and one of its properties by index
// (LoadObjectProperty and the like), which the source may write as a name.
bool takes_property(const OpInfo& info);

}  // namespace kqasm
