// The property catalogue: groups of rows shared by several kinds, each kind's own tail, and the
// per-kind tables assembled from them at compile time.
#include "kq-ui/catalogue.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <variant>

#include "kq-runtime/utf8.h"

namespace kqui {

namespace {

using K = ControlKind;
using PD = PropertyDescriptor;
using T = PropertyType;

// Every entry is writable except those without a stored default (Zero) and the two read-only
// adjustments applied in `build`.
constexpr PD ranged(std::string_view name, std::int32_t min, std::int32_t max, std::int32_t def) {
  return {min, max, def, name, true, T::Integer};
}
constexpr PD integer(std::string_view name, std::int32_t def) {
  return {std::nullopt, std::nullopt, def, name, true, T::Integer};
}
constexpr PD boolean(std::string_view name, bool def) {
  return {std::nullopt, std::nullopt, def, name, true, T::Boolean};
}
// The default is held as a view, so it must refer to static storage such as a literal.
constexpr PD text(std::string_view name, std::string_view def = {}) {
  return {std::nullopt, std::nullopt, def, name, true, T::String};
}
// No value is stored, so the type is what later decides the starting zero: initial_value passes it
// to zero_of_type.
constexpr PD zero(std::string_view name, PropertyType type) {
  return {std::nullopt, std::nullopt, ZeroDefault{}, name, false, type};
}
// One default stands for the whole list; initial_value repeats it kIntegerListLength times, so 0
// becomes 18 zeros.
constexpr PD integer_list(std::string_view name, std::int32_t min, std::int32_t max, std::int32_t def) {
  return {min, max, def, name, true, T::IntegerList};
}

// A set of kinds held as one bit per enum value, so a membership test is a single mask and the
// sets can be combined at compile time. The 32-bit word has room for kinds 0 to 31.
class KindSet {
 public:
  constexpr KindSet() = default;
  constexpr KindSet(std::initializer_list<K> kinds) {
    for (K k : kinds) bits_ |= bit(k);
  }
  static constexpr KindSet all() {
    KindSet s;
    // With 19 kinds this is 2^19 - 1 = 524287, bits 0 to 18 set. The formula needs a count below
    // 32, since shifting a 32-bit value by 32 is undefined.
    s.bits_ = (std::uint32_t{1} << kControlKindCount) - 1;
    return s;
  }
  constexpr KindSet without(std::initializer_list<K> kinds) const {
    KindSet s = *this;
    for (K k : kinds) s.bits_ &= ~bit(k);
    return s;
  }
  constexpr bool contains(K k) const { return (bits_ & bit(k)) != 0; }

 private:
  static constexpr std::uint32_t bit(K k) { return std::uint32_t{1} << static_cast<unsigned>(k); }
  std::uint32_t bits_ = 0;
};

// Row order is part of the format: BACKCOLOR is property 0 and WIDTH property 9 for each kind in
// kHeadKinds. Inserting or reordering a row here shifts the indexes of what is appended after it.
constexpr PD kHead[] = {
    ranged("BACKCOLOR", 0, 15, 7),
    boolean("ENABLED", true),
    ranged("HEIGHT", 1, 254, 1),
    ranged("LEFT", 0, 254, 0),
    ranged("MOUSEPOINTER", 0, 12, 0),
    zero("PARENT", T::ObjectRef),
    text("TAG"),
    ranged("TOP", 0, 254, 0),
    boolean("VISIBLE", true),
    ranged("WIDTH", 1, 254, 1),
};
constexpr PD kIndexRows[] = {integer("INDEX", 0), integer("TABINDEX", 0)};
constexpr PD kTabStopRows[] = {boolean("TABSTOP", true)};
constexpr PD kCtlNameRows[] = {text("CTLNAME")};
constexpr PD kForeColorRows[] = {ranged("FORECOLOR", 0, 15, 0)};
constexpr PD kDragModeRows[] = {ranged("DRAGMODE", 0, 1, 0)};

// The three kinds left out carry their complete rows in their tail tables; adding one here would
// duplicate names such as ENABLED or HEIGHT and move its indexes.
constexpr KindSet kHeadKinds = KindSet::all().without({K::Menu, K::Timer, K::ScreenObject});
constexpr KindSet kIndexKinds = kHeadKinds.without({K::Form});

struct Group {
  std::span<const PD> rows;
  KindSet kinds;
};

// Appended in this order, each only for its kinds; the kind's tail follows.
constexpr Group kGroups[] = {
    {kHead, kHeadKinds},
    {kIndexRows, kIndexKinds},
    {kTabStopRows, kIndexKinds.without({K::Frame, K::Label})},
    {kCtlNameRows, kIndexKinds},
    {kForeColorRows,
     {K::Form, K::CheckBox, K::ComboBox, K::HorizontalScrollBar, K::Label, K::ItemList,
      K::OptionButton, K::PictureBox, K::TextField, K::VerticalScrollBar}},
    {kDragModeRows,
     {K::Form, K::CheckBox, K::ComboBox, K::CommandButton, K::Frame, K::HorizontalScrollBar,
      K::Label, K::ItemList, K::OptionButton, K::PictureBox, K::TextField, K::VerticalScrollBar}},
};

// Form skips the index, tab stop and name groups, so its tail begins at 12: ten head rows, then
// FORECOLOR and DRAGMODE.
constexpr PD kFormTail[] = {
    boolean("AUTOREDRAW", false),
    ranged("BORDERSTYLE", 0, 6, 2),
    text("CAPTION"),
    boolean("CONTROLBOX", true),
    integer("CURRENTX", 0),
    integer("CURRENTY", 0),
    text("FORMNAME"),
    ranged("FORMTYPE", 0, 1, 0),
    boolean("MAXBUTTON", true),
    boolean("MINBUTTON", true),
    zero("SCALEHEIGHT", T::Integer),
    zero("SCALEWIDTH", T::Integer),
    ranged("WINDOWSTATE", 0, 2, 0),
};
// A check box takes all six groups, 16 rows, which puts CAPTION at 16 and VALUE at 17.
constexpr PD kCheckBoxTail[] = {text("CAPTION"), ranged("VALUE", 0, 2, 0)};
constexpr PD kComboBoxTail[] = {
    zero("LIST", T::String),
    zero("LISTCOUNT", T::Integer),
    integer("LISTINDEX", -1),
    boolean("SORTED", false),
    integer("SELLENGTH", 0),
    integer("SELSTART", 0),
    text("SELTEXT"),
    ranged("STYLE", 0, 2, 0),
    text("TEXT"),
};
constexpr PD kCommandButtonTail[] = {
    boolean("CANCEL", false),
    text("CAPTION"),
    boolean("DEFAULT", false),
    boolean("VALUE", false),
};
constexpr PD kDirectoryListTail[] = {
    zero("LIST", T::String),
    zero("LISTCOUNT", T::Integer),
    integer("LISTINDEX", -1),
    text("PATH"),
    text("TEXT"),
};
constexpr PD kDriveListTail[] = {
    zero("LIST", T::String),
    zero("LISTCOUNT", T::Integer),
    integer("LISTINDEX", -1),
    text("DRIVE"),
    text("TEXT"),
};
// The longest list: 14 shared rows, as this kind takes neither FORECOLOR nor DRAGMODE, plus these
// 12 make 26, exactly kMaxProperties. One more row needs a larger limit.
constexpr PD kFileListTail[] = {
    zero("LIST", T::String),
    zero("LISTCOUNT", T::Integer),
    integer("LISTINDEX", -1),
    text("FILENAME"),
    text("PATH"),
    text("PATTERN", "*.*"),
    boolean("ARCHIVE", true),
    boolean("HIDDEN", false),
    boolean("NORMAL", true),
    boolean("READONLY", true),
    boolean("SYSTEM", false),
    text("TEXT"),
};
constexpr PD kFrameTail[] = {text("CAPTION")};
constexpr PD kScrollBarTail[] = {
    zero("ATTACHED", T::Boolean),
    ranged("LARGECHANGE", 1, 32767, 1),
    ranged("MIN", -32768, 32767, 0),
    ranged("MAX", -32768, 32767, 32767),
    ranged("SMALLCHANGE", 1, 32767, 1),
    ranged("VALUE", -32768, 32767, 0),
};
constexpr PD kLabelTail[] = {
    ranged("ALIGNMENT", 0, 2, 0),
    boolean("AUTOSIZE", false),
    ranged("BORDERSTYLE", 0, 2, 0),
    text("CAPTION"),
};
constexpr PD kItemListTail[] = {
    zero("LIST", T::String),
    zero("LISTCOUNT", T::Integer),
    integer("LISTINDEX", -1),
    boolean("SORTED", false),
    text("TEXT"),
};
// A whole list, starting at index 0, so rows that other kinds get from the groups, such as ENABLED
// and TAG, are repeated here in this list's own order.
constexpr PD kMenuList[] = {
    text("CAPTION"),
    boolean("CHECKED", false),
    text("CTLNAME"),
    boolean("ENABLED", true),
    integer("INDEX", 0),
    zero("PARENT", T::ObjectRef),
    boolean("SEPARATOR", false),
    text("TAG"),
    boolean("VISIBLE", true),
    text("SHORTCUT"),
};
constexpr PD kOptionButtonTail[] = {text("CAPTION"), ranged("VALUE", -1, 1, 0)};
constexpr PD kPictureBoxTail[] = {
    boolean("AUTOREDRAW", false),
    ranged("BORDERSTYLE", 0, 2, 1),
    integer("CURRENTX", 0),
    integer("CURRENTY", 0),
    zero("SCALEHEIGHT", T::Integer),
    zero("SCALEWIDTH", T::Integer),
};
constexpr PD kTextFieldTail[] = {
    ranged("BORDERSTYLE", 0, 1, 1),
    boolean("MULTILINE", false),
    ranged("SCROLLBARS", 0, 3, 0),
    integer("SELLENGTH", 0),
    integer("SELSTART", 0),
    text("SELTEXT"),
    text("TEXT"),
};
constexpr PD kTimerList[] = {
    text("CTLNAME"),
    boolean("ENABLED", true),
    integer("INDEX", 0),
    ranged("INTERVAL", 0, 65535, 0),
    zero("PARENT", T::ObjectRef),
    text("TAG"),
};
constexpr PD kScreenObjectList[] = {
    zero("ACTIVECONTROL", T::ObjectRef),
    zero("ACTIVEFORM", T::ObjectRef),
    boolean("AUTOREDRAW", false),
    integer_list("CONTROLPANEL", 0, 15, 0),
    zero("HEIGHT", T::Integer),
    zero("WIDTH", T::Integer),
    ranged("MOUSEPOINTER", 0, 12, 0),
};
// HEIGHT and WIDTH come from the head with their ranges; build makes them read-only for this kind.
// BORDERSTYLE has no stored default and is read-only from the start.
constexpr PD kSpinControlTail[] = {
    zero("BORDERSTYLE", T::Integer),
    ranged("INTERVAL", 0, 65535, 250),
    ranged("MIN", -32768, 32767, 0),
    ranged("MAX", -32768, 32767, 32767),
    ranged("STYLE", 0, 1, 0),
    ranged("VALUE", -32768, 32767, 0),
};

// Indexed by kind. Menu, Timer and ScreenObject take no group: these are their whole lists.
constexpr std::span<const PD> kTails[kControlKindCount] = {
    kFormTail,           // Form
    kCheckBoxTail,       // CheckBox
    kComboBoxTail,       // ComboBox
    kCommandButtonTail,  // CommandButton
    kDirectoryListTail,  // DirectoryList
    kDriveListTail,      // DriveList
    kFileListTail,       // FileList
    kFrameTail,          // Frame
    kScrollBarTail,      // HorizontalScrollBar
    kLabelTail,          // Label
    kItemListTail,       // ItemList
    kMenuList,           // Menu
    kOptionButtonTail,   // OptionButton
    kPictureBoxTail,     // PictureBox
    kTextFieldTail,      // TextField
    kTimerList,          // Timer
    kScrollBarTail,      // VerticalScrollBar
    kScreenObjectList,   // ScreenObject
    kSpinControlTail,    // SpinControl
};

constexpr std::size_t kMaxProperties = 26;

// A list with fixed capacity, because a table kept as a constexpr object cannot own heap memory.
// Slots from size on hold default descriptors and must not be exposed.
struct Table {
  std::array<PD, kMaxProperties> rows{};
  std::size_t size = 0;
  bool complete = true;  // false when a row did not fit or an adjusted name was missing

  constexpr void append(std::span<const PD> more) {
    for (const PD& row : more) {
      if (size == kMaxProperties) {
        complete = false;
        return;
      }
      rows[size++] = row;
    }
  }
  // Compares exactly, unlike find_property, since the callers pass the stored upper-case names. A
  // miss clears the flag, so renaming a row that build adjusts breaks compilation rather than
  // dropping the adjustment.
  constexpr PD* named(std::string_view name) {
    for (std::size_t i = 0; i < size; ++i)
      if (rows[i].name == name) return &rows[i];
    complete = false;
    return nullptr;
  }
};

constexpr Table build(K kind) {
  Table t;
  for (const Group& g : kGroups)
    if (g.kinds.contains(kind)) t.append(g.rows);
  // The tail comes last, so a row added to a shared group moves the indexes of each tail behind
  // it.
  t.append(kTails[static_cast<std::size_t>(kind)]);
  // A form starts hidden, every control visible.
  if (kind == K::Form) {
    // append copied the rows, so this changes the form's table alone and kHead keeps True for the
    // controls.
    if (PD* visible = t.named("VISIBLE")) visible->default_value = false;
  }
  if (kind == K::SpinControl) {
    if (PD* height = t.named("HEIGHT")) height->writable = false;
    if (PD* width = t.named("WIDTH")) width->writable = false;
  }
  return t;
}

// Builds the tables during compilation, so no startup order matters. The cast relies on the kinds
// being numbered 0 to 18 without gaps.
constexpr auto kTables = [] {
  std::array<Table, kControlKindCount> tables{};
  for (std::size_t k = 0; k < kControlKindCount; ++k) tables[k] = build(static_cast<K>(k));
  return tables;
}();

// Turns an overflow or a missing name in any table into a compile error; at run time the flag is
// not looked at.
static_assert([] {
  for (const Table& t : kTables)
    if (!t.complete) return false;
  return true;
}());

// True when the variant alternative at a type's numeric code is the expected C++ type, which is
// what property_value_type depends on.
template <PropertyType Type, typename Alternative>
constexpr bool holds_at =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Type), PropertyValue>, Alternative>;

static_assert(holds_at<T::Integer, std::int32_t> && holds_at<T::Single, float> &&
                  holds_at<T::String, std::string> && holds_at<T::Boolean, bool> &&
                  holds_at<T::ObjectRef, kqruntime::ObjRef> &&
                  holds_at<T::IntegerList, std::vector<std::int32_t>>,
              "PropertyValue alternatives follow the PropertyType codes");

}  // namespace

PropertyType property_value_type(const PropertyValue& value) {
  return static_cast<PropertyType>(value.index());
}

PropertyValue zero_of_type(PropertyType type) {
  // There is no default label, so a compiler that checks enum switches can report a new type. The
  // three types that break share the integer zero below.
  switch (type) {
    case T::String: return std::string{};
    case T::Boolean: return false;
    case T::ObjectRef: return kqruntime::ObjRef::none();
    case T::Integer:
    case T::Single:
    case T::IntegerList: break;
  }
  return std::int32_t{0};
}

// Visits the stored default; the visitor carries the type because the default alone cannot tell an
// Integer from an IntegerList, or which zero is meant.
PropertyValue initial_value(const PropertyDescriptor& descriptor) {
  struct Visitor {
    PropertyType type;
    PropertyValue operator()(std::int32_t n) const {
      if (type == T::IntegerList) return std::vector<std::int32_t>(kIntegerListLength, n);
      return n;
    }
    PropertyValue operator()(float x) const { return x; }
    PropertyValue operator()(std::string_view s) const { return std::string(s); }
    PropertyValue operator()(bool b) const { return b; }
    PropertyValue operator()(ZeroDefault) const { return zero_of_type(type); }
  };
  return std::visit(Visitor{descriptor.type}, descriptor.default_value);
}

std::span<const PropertyDescriptor> properties_of_kind(ControlKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  // An enum can hold a byte beyond its named values, so the index is tested before the array
  // access.
  if (k >= kControlKindCount) return {};
  return {kTables[k].rows.data(), kTables[k].size};
}

// A linear scan whose position is the property index: "value" on a check box gives 17. A table has
// at most 26 rows, so the index fits 16 bits. The descriptor is returned as a copy.
std::optional<PropertyEntry> find_property(ControlKind kind, std::string_view name) {
  const auto rows = properties_of_kind(kind);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (kqruntime::equal_ascii_nocase(rows[i].name, name)) return PropertyEntry{static_cast<std::uint16_t>(i), rows[i]};
  return std::nullopt;
}

}  // namespace kqui
