// The ".kqc" loader: header, section table, and the nine sections in their fixed parse order.
#include <algorithm>
#include <cstring>

#include "kq-vm/bytecode.h"

namespace kqvm {
namespace {

using kqui::PropertyValue;
using kqruntime::ObjRef;

// Four bytes of magic, a u16 version, a u16 flags word and a u32 section count. A table entry
// takes 12 bytes too: four characters of kind, then a u32 offset and a u32 size.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kSectionCount = 9;
// The lowest offset a section may have: a smaller one would lie inside the header or the section
// table.
constexpr std::size_t kSectionsStart = kHeaderSize + kSectionCount * 12;  // 120

enum Section { MODN, SRCS, CONS, TYPS, GLOB, PROC, DATA, JMPT, OBJS };
// The position in this list is the index into section[] and kParsers in load_program, so a new
// section goes to the same place in all of them. The table in the image may name the sections in a
// different order.
constexpr const char* kSectionNames[kSectionCount] = {"MODN", "SRCS", "CONS", "TYPS", "GLOB",
                                                      "PROC", "DATA", "JMPT", "OBJS"};

// Code 6 is followed by a u32 and code 7 by a u16; other codes up to 9 stand alone. A failure is
// recorded in the reader, and the caller gets whatever was filled in so far.
SignatureType read_signature(ByteReader& r) {
  SignatureType t;
  t.code = r.u8();
  if (!r.ok()) return t;
  if (t.code == 6) t.extra = r.u32();
  else if (t.code == 7) t.extra = r.u16();
  else if (t.code > 9) r.fail(detail::kSignature);
  return t;
}

// The type byte selects both the form of the bytes and, by the same number, the alternative of the
// variant. On failure the result is a default value that looks like a real one, so the caller has
// to ask r.ok() before using it.
PropertyValue read_initial_value(ByteReader& r) {
  const std::uint8_t type = r.u8();
  if (!r.ok()) return {};
  switch (type) {
    case 0: return PropertyValue(std::in_place_index<0>, static_cast<std::int32_t>(r.u32()));
    case 1: {
      const std::uint32_t bits = r.u32();
      float f;
      // Copying the bits gives the float without reading an integer object through a float
      // pointer, which the language does not allow.
      std::memcpy(&f, &bits, sizeof f);
      return PropertyValue(std::in_place_index<1>, f);
    }
    case 2: return PropertyValue(std::in_place_index<2>, r.text());
    case 3: return PropertyValue(std::in_place_index<3>, r.boolean());
    case 4: {
      // An object reference has up to three steps: tag 0 is no object, tag 1 is followed by an
      // object number and a second byte, and only a second byte of 1 brings an element index with
      // it.
      const std::uint8_t tag = r.u8();
      if (!r.ok()) return {};
      if (tag == 0) return PropertyValue(std::in_place_index<4>, ObjRef::none());
      if (tag != 1) {
        r.fail(detail::kBool);
        return {};
      }
      const std::uint16_t object = r.u16();
      const std::uint8_t sub = r.u8();
      if (!r.ok()) return {};
      if (sub == 0) return PropertyValue(std::in_place_index<4>, ObjRef::plain(object));
      if (sub != 1) {
        r.fail(detail::kBool);
        return {};
      }
      const std::uint32_t element = r.u32();
      return PropertyValue(std::in_place_index<4>, ObjRef::element_of(object, static_cast<std::int32_t>(element)));
    }
    case 5: {
      const std::uint32_t count = r.u32();
      std::vector<std::int32_t> list;
      // The list grows with the values really read instead of reserving count places. A count of
      // 4000000000 in a short section thus ends at the first failed read, not in a huge
      // allocation. The other counted loops in these parsers follow the same pattern.
      for (std::uint32_t i = 0; i < count && r.ok(); ++i) list.push_back(static_cast<std::int32_t>(r.u32()));
      return PropertyValue(std::in_place_index<5>, std::move(list));
    }
    default: r.fail(detail::kInitialType); return {};
  }
}

void parse_modn(ByteReader& r, Program& p) {
  p.main_name = r.text();
  p.main_option_base = r.u8();
}

void parse_srcs(ByteReader& r, Program& p) {
  const std::uint32_t m = r.u32();
  for (std::uint32_t i = 0; i < m && r.ok(); ++i) {
    ModuleEntry e;
    e.name = r.text();
    e.option_base = r.u8();
    p.modules.push_back(std::move(e));
  }
  const std::uint32_t s = r.u32();
  for (std::uint32_t i = 0; i < s && r.ok(); ++i) {
    SourceFile f;
    f.module = r.u16();
    f.name = r.text();
    p.source_files.push_back(std::move(f));
  }
}

void parse_cons(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::string t = r.text();
    // A text that failed to read comes back empty; the check keeps it from being stored as if it
    // were a constant.
    if (r.ok()) p.constants.push_back(SharedText::from_owned(std::move(t)));
  }
}

void parse_typs(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    RecordType t;
    t.name = r.text();
    const std::uint32_t k = r.u32();
    for (std::uint32_t j = 0; j < k && r.ok(); ++j) t.field_types.push_back(r.type_init());
    p.record_types.push_back(std::move(t));
  }
}

void parse_glob(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    p.global_types.push_back(r.type_init());
    p.global_names.push_back(r.text());
  }
}

// The block states its size twice, as c instructions and as b bytes, and both must agree. Decoding
// runs on a reader of its own over just those b bytes, so an instruction cannot take bytes from
// the procedure that follows.
void parse_code(ByteReader& r, Procedure& proc) {
  const std::uint32_t c = r.u32();
  const std::uint32_t b = r.u32();
  auto code = r.bytes(b);
  if (!r.ok()) return;
  ByteReader cr(code);
  for (std::uint32_t i = 0; i < c; ++i) {
    auto instr = decode_instr(cr);
    if (!instr) {
      // load_program looks only at the section's reader, so a decoding error has to be carried
      // over from the inner one.
      r.fail(instr.error().detail);
      return;
    }
    proc.code.push_back(*instr);
  }
  if (cr.remaining() != 0) r.fail(detail::kTrailingData);
}

void parse_proc(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    Procedure proc;
    proc.name = r.text();
    proc.module = r.u16();
    proc.kind = r.u8();
    if (r.ok() && proc.kind >= 4) r.fail(detail::kProcKind);
    const std::uint32_t params = r.u32();
    for (std::uint32_t j = 0; j < params && r.ok(); ++j) {
      Parameter par;
      par.name = r.text();
      par.type = read_signature(r);
      par.first_flag = r.boolean();
      par.second_flag = r.boolean();
      proc.parameters.push_back(std::move(par));
    }
    // A failed read yields false here, so no result type is read after an error.
    if (r.boolean()) proc.result = read_signature(r);
    proc.param_count = r.u16();
    const std::uint32_t locals = r.u32();
    for (std::uint32_t j = 0; j < locals && r.ok(); ++j) {
      proc.local_types.push_back(r.type_init());
      proc.local_names.push_back(r.text());
    }
    parse_code(r, proc);
    p.procedures.push_back(std::move(proc));
  }
}

void parse_data(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    DataItem d;
    d.text = r.text();
    d.number = r.u32();
    p.data_items.push_back(std::move(d));
  }
}

void parse_jmpt(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    JumpTable t;
    const std::uint32_t k = r.u32();
    for (std::uint32_t j = 0; j < k && r.ok(); ++j) t.targets.push_back(r.u32());
    p.jump_tables.push_back(std::move(t));
  }
}

// Four parts follow one another: objects, event bindings, the start form and the initial
// properties. For parent and start form 0xFFFF means none, and an empty form name leaves form_name
// untouched.
void parse_objs(ByteReader& r, Program& p) {
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    ObjectDefinition o;
    o.name = r.text();
    o.kind = r.u8();
    if (r.ok() && o.kind > 18) r.fail(detail::kObjectKind);
    std::string form = r.text();
    if (!form.empty()) o.form_name = std::move(form);
    o.is_array = r.boolean();
    const std::uint16_t parent = r.u16();
    if (parent != 0xFFFF) o.parent = parent;
    p.objects.push_back(std::move(o));
  }
  const std::uint32_t e = r.u32();
  for (std::uint32_t i = 0; i < e && r.ok(); ++i) {
    EventBinding b;
    b.object = r.u16();
    b.event = r.text();
    b.procedure = r.u16();
    p.event_bindings.push_back(std::move(b));
  }
  const std::uint16_t start = r.u16();
  if (start != 0xFFFF) p.start_form = start;
  const std::uint32_t s = r.u32();
  for (std::uint32_t i = 0; i < s && r.ok(); ++i) {
    InitialProperties set;
    set.object = r.u16();
    set.element = r.u32();
    const std::uint32_t k = r.u32();
    for (std::uint32_t j = 0; j < k && r.ok(); ++j) {
      const std::uint16_t index = r.u16();
      PropertyValue value = read_initial_value(r);
      // Leaving before the insert keeps a half-read pair out of the map and from being reported as
      // a duplicate.
      if (!r.ok()) break;
      // emplace keeps the first value and reports false when the index is already there, so a
      // property given twice makes the image corrupt instead of one value silently winning.
      if (!set.properties.emplace(index, std::move(value)).second) r.fail(detail::kDuplicateProperty);
    }
    p.initial_properties.push_back(std::move(set));
  }
}

using Parser = void (*)(ByteReader&, Program&);
// Entry s parses the section named by kSectionNames[s].
constexpr Parser kParsers[kSectionCount] = {parse_modn, parse_srcs, parse_cons, parse_typs, parse_glob,
                                            parse_proc, parse_data, parse_jmpt, parse_objs};

}  // namespace

std::string LoadError::to_string() const {
  switch (kind) {
    case Kind::BadMagic: return "Keine .kqc-Datei (Magic fehlt)";
    case Kind::UnsupportedVersion:
      return "Unbekannte .kqc-Formatversion " + std::to_string(version) + " (unterstützt: " +
             std::to_string(kImageVersion) + ")";
    case Kind::Corrupt: return "Beschädigte .kqc-Datei (" + std::string(detail) + ")";
  }
  return {};
}

// Checks run from the outside in: magic, version, flags and count, then the section table, then
// the contents. The first failure is returned and no partial program leaves the function. Because
// the version is compared before the flags, an image of another version is reported as such and
// not as corrupt.
Result<Program, LoadError> load_program(std::span<const std::uint8_t> image) {
  const auto corrupt = [](std::string_view d) { return Err(LoadError::corrupt(d)); };
  const std::size_t len = image.size();
  // The comparison below needs four bytes, so a shorter image is reported as corrupt, not as
  // lacking the magic.
  if (len <= 3) return corrupt(detail::kUnexpectedEnd);
  if (std::memcmp(image.data(), "KQC\0", 4) != 0) return Err(LoadError{LoadError::Kind::BadMagic, 0, {}});

  ByteReader header(image);
  header.bytes(4);
  const std::uint16_t version = header.u16();
  if (!header.ok()) return corrupt(header.error());
  if (version != kImageVersion) return Err(LoadError{LoadError::Kind::UnsupportedVersion, version, {}});
  const std::uint16_t flags = header.u16();
  if (!header.ok()) return corrupt(header.error());
  if (flags != 0) return corrupt(detail::kHeaderFlags);
  const std::uint32_t count = header.u32();
  if (!header.ok()) return corrupt(header.error());
  if (count != kSectionCount) return corrupt(detail::kSectionCount);

  struct Entry {
    char kind[4];
    std::uint32_t offset, size;
  };
  Entry entries[kSectionCount];
  for (Entry& e : entries) {
    auto kind = header.bytes(4);
    e.offset = header.u32();
    e.size = header.u32();
    if (!header.ok()) return corrupt(header.error());
    // The copy waits for the check above, since a failed read returns an empty span with no four
    // bytes behind it.
    std::memcpy(e.kind, kind.data(), 4);
  }

  struct Range {
    std::size_t start, end;
  };
  Range ranges[kSectionCount];
  bool seen[kSectionCount] = {};
  std::span<const std::uint8_t> section[kSectionCount];
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const Entry& e = entries[i];
    std::size_t which = kSectionCount;
    for (std::size_t k = 0; k < kSectionCount; ++k)
      if (std::memcmp(e.kind, kSectionNames[k], 4) == 0) which = k;
    // The order matters: which must be a real index before seen[which] is read, and offset must
    // not exceed len before it is subtracted. With len 200 and offset 150, a size of 60 fails
    // because 60 > 50. Nine entries without unknown or repeated names also mean that every section
    // is present.
    if (which == kSectionCount || seen[which] || e.offset < kSectionsStart || e.offset > len ||
        e.size > len - e.offset)
      return corrupt(detail::kSectionTable);
    seen[which] = true;
    section[which] = image.subspan(e.offset, e.size);
    ranges[i] = {e.offset, std::size_t{e.offset} + e.size};
  }
  // Equal starts are ordered by end so that an empty section comes first. {120,120} before
  // {120,150} passes the test below; the other way round, 120 < 150 would count as an overlap.
  std::sort(std::begin(ranges), std::end(ranges),
            [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  // Once sorted, comparing neighbours is enough. Sections may touch or leave gaps between them.
  for (std::size_t i = 1; i < kSectionCount; ++i)
    if (ranges[i].start < ranges[i - 1].end) return corrupt(detail::kOverlap);

  Program program;
  for (std::size_t s = 0; s < kSectionCount; ++s) {
    ByteReader r(section[s]);
    kParsers[s](r, program);
    // A parser that succeeds must have used its whole section.
    if (r.ok() && r.remaining() != 0) r.fail(detail::kTrailingData);
    if (!r.ok()) return corrupt(r.error());
  }

  // The parsers store indexes such as module, procedure and object numbers as they stand; the
  // program is checked as a whole only when all sections are in place.
  if (auto v = validate_program(program); !v) return Err(v.error());
  return program;
}

}  // namespace kqvm
