/*
 * Turns a run-time error code into its English text. A sparse list of code and text pairs is
 * expanded at compile time into a dense array, so a lookup is a range test and one index, with no
 * search. A slot that no pair fills holds an empty view, and the lookup takes that to mean the
 * code has no text. The views point to string literals, so a returned message stays valid as long
 * as the program runs.
 */
#include "kq-runtime/errors.h"

#include <array>
#include <utility>

namespace kqruntime {
namespace {

// The codes have gaps: 15, for example, has no pair, so it gets the fallback text. Each code must
// lie from 1 to kLastCode, because code - 1 becomes an index. The order is free for the lookup,
// and of two pairs with one code the later would win.
constexpr std::pair<std::uint16_t, std::string_view> kMessages[] = {
    // Classic errors.
    {1, "NEXT without FOR"},
    {2, "Syntax error"},
    {3, "RETURN without GOSUB"},
    {4, "Out of DATA"},
    {5, "Illegal function call"},
    {6, "Overflow"},
    {7, "Out of memory"},
    {8, "Label not defined"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {11, "Division by zero"},
    {12, "Illegal in direct mode"},
    {13, "Type mismatch"},
    {14, "Out of string space"},
    {16, "String formula too complex"},
    {17, "Cannot continue"},
    {18, "Function not defined"},
    {19, "No RESUME"},
    {20, "RESUME without error"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {26, "FOR without NEXT"},
    {27, "Out of paper"},
    {29, "WHILE without WEND"},
    {30, "WEND without WHILE"},
    {33, "Duplicate label"},
    {35, "Subprogram not defined"},
    {37, "Argument-count mismatch"},
    {38, "Array not defined"},
    {40, "Variable required"},
    // File and device errors.
    {50, "FIELD overflow"},
    {51, "Internal error"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {56, "FIELD statement active"},
    {57, "Device I/O error"},
    {58, "File already exists"},
    {59, "Bad record length"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Feature unavailable"},
    {74, "Can't rename with different drive"},
    {75, "Path/File access error"},
    {76, "Path not found"},
    {80, "Feature removed"},
    // ISAM errors.
    {81, "ISAM - Invalid name"},
    {82, "ISAM - Table not found"},
    {83, "ISAM - Index not found"},
    {84, "ISAM - Invalid column"},
    {85, "ISAM - No current record"},
    {86, "ISAM - Duplicate value for unique index"},
    {87, "ISAM - Invalid operation on NULL index"},
    {88, "ISAM - Database inconsistent"},
    {89, "ISAM - Insufficient ISAM buffers"},
    // Screen, forms and object errors.
    {260, "No timer available"},
    {271, "Invalid screen mode"},
    {272, "Invalid when forms are showing"},
    {340, "Control array element does not exist"},
    {341, "Invalid object array index"},
    {342, "Not enough room to allocate control array"},
    {343, "Object not an array"},
    {344, "Must specify index for object array"},
    {345, "Reached limit: cannot create any more controls for this form"},
    {360, "Object already loaded"},
    {361, "Can't load or unload this object"},
    {362, "Can't unload controls created at design time"},
    {363, "Custom control not found"},
    {364, "Object was unloaded"},
    {365, "Unable to unload within this context"},
    {380, "Invalid property value"},
    {381, "Invalid property array index"},
    {382, "Property can't be set at run time"},
    {383, "Property is read-only"},
    {384, "Property can't be modified when form is minimized or maximized"},
    {385, "Must specify index when using property array"},
    {386, "Property not available at run time"},
    {387, "Property can't be set on this control"},
    {400, "Form already displayed; can't show form modally"},
    {401, "Can't show non-modal form when a modal form is being displayed"},
    {402, "Must close or hide topmost modal form first"},
    {403, "MDI form cannot be shown modally"},
    {410, "Property can't be modified on MDI form"},
    {420, "Invalid object reference"},
    {421, "Method not applicable for this object"},
    {422, "Property not found"},
    {423, "Property or control not found"},
    {424, "Object required"},
    {425, "Invalid object use"},
    {430, "No currently active control"},
    {431, "No currently active form"},
    {480, "Can't create AutoRedraw image"},
};
// Catches a row lost or added by accident; adding a message means changing this number too. It
// counts rows, not distinct codes.
static_assert(std::size(kMessages) == 101);

// Must be at least the largest code in kMessages: a higher code would index past the array, which
// fails to compile because the table is built in a constant expression.
constexpr std::uint16_t kLastCode = 480;

// Dense table indexed by code - 1; an empty entry has no text.
constexpr auto kTable = [] {
  // The braces make every view empty, which is the mark for a code without text.
  std::array<std::string_view, kLastCode> table{};
  // Code 1 lands in slot 0 and code 480 in slot 479.
  for (const auto& [code, text] : kMessages) table[code - 1] = text;
  return table;
}();

}  // namespace

std::string_view error_message(std::uint16_t code) {
  // The range test must come first, since code 0 would otherwise index before the array. 481 fails
  // the range, while 15 passes it and is turned away by its empty slot.
  if (code >= 1 && code <= kLastCode && !kTable[code - 1].empty()) return kTable[code - 1];
  return "Unprintable error";
}

}  // namespace kqruntime
