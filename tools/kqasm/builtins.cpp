/*
 * Holds the table of built-in function names and translates a name to its numeric id. The id is
 * the name's position in the table, so both functions read the same array and agree on the
 * numbering. The assembler's second pass uses find_builtin for built-in operands written as
 * identifiers.
 */
#include "tools/kqasm/builtins.h"

#include <array>

namespace kqasm {
namespace {

// Order is meaning here: "Len" is 0, "LeftStr" is 1. Inserting or removing a name in the middle
// shifts the id of every later one, and with it the code assembled from sources that use those
// names.
constexpr std::array<std::string_view, 157> kNames = {
    "Len", "LeftStr", "RightStr", "MidStr", "Instr", "UcaseStr", "LcaseStr", "LtrimStr", "RtrimStr",
    "SpaceStr", "StringStr", "ChrStr", "Asc", "StrStr", "Val", "HexStr", "OctStr", "MidStatement",
    "Abs", "Sgn", "Int", "Fix", "Sqr", "Exp", "Log", "Sin", "Cos", "Tan", "Atn", "Rnd", "Randomize",
    "PrintItem", "PrintItem2", "PrintComma", "PrintTab", "PrintSpc", "PrintNewline", "PrintUsing",
    "NumberToText", "SetCurrency", "Cls", "Color", "Locate", "Width", "ViewPrint", "ClsMode",
    "KeyDefine", "KeyList", "KeyLine", "CursorRow", "CursorColumn", "ScreenChar", "Inkey",
    "InputChars", "Timer", "DateStr", "TimeStr", "SetDate", "SetTime", "Now", "Dateserial",
    "Timeserial", "Datevalue", "Timevalue", "Day", "Month", "Year", "Weekday", "Hour", "Minute",
    "Second", "CommandLine", "ConstIntZero", "Sleep", "Beep", "Fv", "Pv", "Pmt", "Nper", "Ipmt",
    "Ppmt", "Rate", "Npv", "Irr", "Mirr", "Sln", "Syd", "Ddb", "OpenFile", "CloseFile",
    "CloseAllFiles", "SelectPrintChannel", "WriteItems", "Eof", "Lof", "Loc", "SeekPosition",
    "Seek", "Freefile", "FileAttr", "CheckFileOpen", "Kill", "Name", "Files", "Chdir",
    "CheckTextArgument", "Mkdir", "Rmdir", "Curdir", "Dir", "PrinterColumn", "Shell",
    "ShellFunction", "NumberToBytes", "BytesToNumber", "EnvironGet", "EnvironSet", "ConstLong65536",
    "ResetFiles", "NoOp", "NoOp2", "ConstLong8192", "NoOp3", "ConstIntZero2", "EmptyText",
    "IsamOpen", "IsamCreateindex", "IsamDeleteindex", "IsamSetindex", "IsamGetindex", "IsamInsert",
    "IsamRetrieve", "IsamUpdate", "IsamDelete", "IsamDeletetable", "IsamMoveFirst", "IsamMoveLast",
    "IsamMoveNext", "IsamMovePrevious", "IsamSeekEq", "IsamSeekGt", "IsamSeekGe", "IsamBegintrans",
    "IsamCommittrans", "IsamRollback", "IsamSavepoint", "IsamBufferBudget", "IsamBof",
    "SignalUserEvent", "MessageBox", "InputBox", "TextBufferAppend", "TextBufferGet", "Line",
    "Paint", "ViewGraphics", "LocalTimeKnown",
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const std::string_view> builtin_names() { return kNames; }

// The match is exact, including case. Test the optional itself and not the number, since 0 is a
// valid id.
std::optional<uint16_t> find_builtin(std::string_view name) {
  for (size_t id = 0; id < kNames.size(); ++id)
    if (kNames[id] == name) return static_cast<uint16_t>(id);
  return std::nullopt;
}

}  // namespace kqasm
