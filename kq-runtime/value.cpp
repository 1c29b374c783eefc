/*
 * Implements the storage behind runtime values: reference-counted text blocks, references to array
 * elements and record fields, the tagged Value, and array creation. Value constructs and destroys
 * the member its kind_ selects and leaves ownership to that member's own class. Text blocks report
 * their size to the memory accounting, so charges and discharges must match. BuildCost works out
 * beforehand what default values will take, and ArrayBody::create uses it to refuse an array
 * before any element is built.
 */
#include "kq-runtime/value.h"

#include <algorithm>
#include <cstdlib>

namespace kqruntime {

// ---- SharedText ----

SharedText::Block* SharedText::allocate(std::size_t len) {
  // Header and text share one allocation, with the text right behind the header at block + 1. The
  // count of 1 belongs to the caller.
  void* mem = std::malloc(sizeof(Block) + len);
  if (!mem) kqbase::fatal("Speicher erschöpft");
  memory_charge(sizeof(Block) + len);
  Block* block = static_cast<Block*>(mem);
  block->count = 1;
  return block;
}

SharedText::SharedText() : block_(allocate(0)), len_(0) {}

SharedText SharedText::copy_from(std::string_view bytes) {
  Block* block = allocate(bytes.size());
  // An empty view may have a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(block + 1, bytes.data(), bytes.size());
  return SharedText(block, bytes.size());
}

SharedText SharedText::concat(std::string_view a, std::string_view b) {
  Block* block = allocate(a.size() + b.size());
  char* out = reinterpret_cast<char*>(block + 1);
  if (!a.empty()) std::memcpy(out, a.data(), a.size());
  if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  return SharedText(block, a.size() + b.size());
}

SharedText SharedText::padded(std::string_view head, std::size_t blanks) {
  Block* block = allocate(head.size() + blanks);
  char* out = reinterpret_cast<char*>(block + 1);
  if (!head.empty()) std::memcpy(out, head.data(), head.size());
  if (blanks != 0) std::memset(out + head.size(), ' ', blanks);
  return SharedText(block, head.size() + blanks);
}

SharedText SharedText::from_owned(std::string&& text) {
  SharedText result = copy_from(text);
  // Swapping with an empty string releases the caller's buffer at once; clear could keep its
  // capacity.
  std::string().swap(text);
  return result;
}

void SharedText::assign(std::string_view bytes) {
  // A shared block must not change under its other owners, so only a sole owner writes in place.
  // bytes must not view this text itself, since realloc can move the block before the copy.
  if (!block_ || block_->count != 1) {
    *this = copy_from(bytes);
    return;
  }
  if (bytes.size() != len_) {
    void* mem = std::realloc(block_, sizeof(Block) + bytes.size());
    if (!mem) kqbase::fatal("Speicher erschöpft");
    // The header stays charged throughout: going from 10 to 4 bytes charges 4 and discharges 10.
    memory_charge(bytes.size());
    memory_discharge(len_);
    block_ = static_cast<Block*>(mem);
  }
  if (!bytes.empty()) std::memcpy(block_ + 1, bytes.data(), bytes.size());
  len_ = bytes.size();
}

void SharedText::retain() noexcept {
  if (block_) {
    // A count wrapped to zero would free a block still in use.
    KQ_CHECK(block_->count != UINT64_MAX, "Referenzzähler übergelaufen");
    ++block_->count;
  }
}

void SharedText::release() noexcept {
  if (block_ && --block_->count == 0) {
    // Relies on len_ being the size charged for the block, which is why assign updates both
    // together.
    memory_discharge(sizeof(Block) + len_);
    std::free(block_);
  }
  block_ = nullptr;
}

// ---- Reference ----

struct Reference::FieldPath {
  RecordHandle root;
  // Field numbers from the root inward; with_field appends one to go a level deeper.
  std::vector<std::uint16_t> path;
};

Reference Reference::element(ArrayHandle array, std::uint32_t index) {
  return Reference(Kind::Element, index, new ArrayHandle(std::move(array)));
}

Reference Reference::field(RecordHandle root, std::vector<std::uint16_t> path) {
  return Reference(Kind::Field, 0, new FieldPath{std::move(root), std::move(path)});
}

Reference::Reference(const Reference& other) : kind_(other.kind_), index_(other.index_), ptr_(nullptr) {
  // A Reference owns its heap object, so a copy makes a new one; other kinds hold none and keep
  // ptr_ null.
  if (kind_ == Kind::Element) ptr_ = new ArrayHandle(other.element_array());
  else if (kind_ == Kind::Field) ptr_ = new FieldPath(*static_cast<FieldPath*>(other.ptr_));
}

void Reference::destroy() {
  if (kind_ == Kind::Element) delete static_cast<ArrayHandle*>(ptr_);
  else if (kind_ == Kind::Field) delete static_cast<FieldPath*>(ptr_);
  ptr_ = nullptr;
}

// Valid only for Kind::Field, because ptr_ is cast without a check.
const RecordHandle& Reference::field_root() const { return static_cast<FieldPath*>(ptr_)->root; }

const std::vector<std::uint16_t>& Reference::field_path() const {
  return static_cast<FieldPath*>(ptr_)->path;
}

Reference Reference::with_field(std::uint16_t field) const {
  const FieldPath& fp = *static_cast<FieldPath*>(ptr_);
  std::vector<std::uint16_t> path;
  path.reserve(fp.path.size() + 1);
  path = fp.path;
  path.push_back(field);
  return Reference::field(fp.root, std::move(path));
}

// ---- Value ----

void Value::copy_counted(const Value& other) {
  // kind_ must already equal other.kind_, and the storage must hold no live member, because the
  // cases construct into it without destroying anything.
  switch (kind_) {
    case Kind::Str: new (&str_) SharedText(other.str_); break;
    case Kind::Array: new (&arr_) ArrayHandle(other.arr_); break;
    case Kind::Record: new (&rec_) RecordHandle(other.rec_); break;
    case Kind::Ref: new (&ref_) Reference(other.ref_); break;
    default: std::memcpy(raw_, other.raw_, sizeof raw_); break;
  }
}

void Value::release_counted() noexcept {
  // kind_ stays as it was, so the caller must construct a new member or change kind_ before this
  // can run again.
  switch (kind_) {
    case Kind::Str: str_.~SharedText(); break;
    case Kind::Array: arr_.~ArrayHandle(); break;
    case Kind::Record: rec_.~RecordHandle(); break;
    case Kind::Ref: ref_.~Reference(); break;
    default: break;
  }
}

Value Value::default_for_type(const TypeInit& type, std::span<const RecordType> types) {
  switch (type.kind) {
    case ValueType::Int: return i2(0);
    case ValueType::Lng: return i4(0);
    case ValueType::Sng: return r4(0.0f);
    case ValueType::Dbl: return r8(0.0);
    case ValueType::Cur: return cy(0);
    case ValueType::Str: return str(SharedText());
    case ValueType::FixedStr: return str(SharedText::from_owned(std::string(type.fixed_length(), ' ')));
    case ValueType::Udt: {
      KQ_CHECK(type.record_type() < types.size() && type.extra <= 0xFFFF, "Verbundtyp außerhalb der Tabelle");
      const RecordType& rt = types[type.record_type()];
      RecordBody body;
      body.fields.reserve(rt.field_types.size());
      // Recurses for nested records and ends because a record's fields name only earlier types in
      // the table.
      for (const TypeInit& field : rt.field_types) body.fields.push_back(default_for_type(field, types));
      body.charge_fields();
      return record(RecordHandle::make(std::move(body)));
    }
    case ValueType::Empty: return empty();
  }
  kqbase::fatal("unbekannte Typart");
}

// ---- BuildCost ----

namespace {

// The saturation value: costs above the bound are all cut to this one, so a single comparison with
// kMemoryBound finds them.
constexpr std::uint64_t kPastBound = kMemoryBound + 1;
// What a text or a record body costs beyond its contents: the shared block's header.
constexpr std::uint64_t kBodyHeader = 32;

}  // namespace

// Capping b before the sum prevents wrap-around as long as a is itself a capped or small cost, as
// in the calls here.
std::uint64_t cost_add(std::uint64_t a, std::uint64_t b) { return std::min(kPastBound, a + std::min(b, kPastBound)); }

std::uint64_t cost_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  // The division tells whether the product would pass the cap without computing it, since the
  // product itself could wrap.
  return a > kPastBound / b ? kPastBound : std::min(kPastBound, a * b);
}

BuildCost::BuildCost(std::span<const RecordType> types) {
  record_bytes_.reserve(types.size());
  std::vector<std::uint32_t> depth;
  depth.reserve(types.size());
  for (const RecordType& rt : types) {
    std::uint64_t total = kBodyHeader;
    std::uint32_t nesting = 1;
    for (const TypeInit& field : rt.field_types) {
      // A field naming its own or a later type is refused by the validator; count it as past.
      if (field.kind == ValueType::Udt && field.record_type() >= record_bytes_.size()) {
        total = kPastBound;
        break;
      }
      // A field costs its Value slot plus what it owns: a record with an Int and a 10-character
      // fixed text comes to 32 + 2 * sizeof(Value) + 42.
      total = cost_add(total, cost_add(sizeof(Value), bytes(field)));
      if (field.kind == ValueType::Udt) nesting = std::max(nesting, depth[field.record_type()] + 1);
    }
    // Nesting that is too deep is priced past the bound, so ArrayBody::create refuses arrays of
    // such a type before default_for_type recurses into it.
    if (nesting > kMaxRecordNesting) total = kPastBound;
    record_bytes_.push_back(total);
    depth.push_back(nesting);
  }
}

// Counts only what lies outside the Value slot, so scalars cost 0 and callers add the slots
// themselves.
std::uint64_t BuildCost::bytes(const TypeInit& t) const {
  switch (t.kind) {
    // Every text default is a block of its own, the empty one too.
    case ValueType::Str: return kBodyHeader;
    case ValueType::FixedStr: return cost_add(kBodyHeader, t.fixed_length());
    case ValueType::Udt: return t.record_type() < record_bytes_.size() ? record_bytes_[t.record_type()] : kPastBound;
    default: return 0;
  }
}

std::uint64_t BuildCost::array_bytes(std::uint64_t count, const TypeInit& t) const {
  return cost_mul(count, bytes(t));
}

// ---- ArrayBody ----

Result<ArrayBody, RuntimeError> ArrayBody::create(Bounds bounds, const TypeInit& element_type,
                                                  std::span<const RecordType> types, const BuildCost& cost) {
  std::uint64_t count = 1;
  for (const auto& [lower, upper] : bounds) {
    if (upper < lower) return Err(RuntimeError{err::SubscriptOutOfRange});
    const std::uint64_t extent = static_cast<std::uint64_t>(std::int64_t{upper} - lower) + 1;
    // Both factors stay at or below 2^32 and 2^26 here, so the product cannot overflow 64 bits.
    count *= extent;
    if (count > kMaxArrayElements) return Err(RuntimeError{err::OutOfMemory});
  }
  const std::uint64_t defaults = cost.array_bytes(count, element_type);
  if (defaults > kMemoryBound || !memory_fits(count * sizeof(Value) + defaults))
    return Err(RuntimeError{err::OutOfMemory});
  ArrayBody body;
  const ValueType k = element_type.kind;
  if (k == ValueType::Str || k == ValueType::FixedStr || k == ValueType::Udt) {
    // Every text and record element gets a body of its own.
    body.elements.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
      body.elements.push_back(Value::default_for_type(element_type, types));
  } else {
    // These kinds own no block, so copies of one default will do.
    body.elements.assign(count, Value::default_for_type(element_type, types));
  }
  // Covers the slots alone; texts have already charged their own blocks in allocate.
  body.cells = MemoryCharge(count * sizeof(Value));
  body.bounds = std::move(bounds);
  body.element_type = element_type;
  if (body.bounds.size() == 1) {
    body.lower1 = body.bounds[0].first;
    body.count1 = static_cast<std::uint32_t>(count);  // at most kMaxArrayElements
    // scalar_count1 is set only when the elements own nothing counted; otherwise it keeps its
    // initial value.
    if (!body.elements.empty() && !body.elements[0].is_counted()) body.scalar_count1 = body.count1;
  }
  return body;
}

Result<std::uint32_t, RuntimeError> ArrayBody::linear_index(const Bounds& bounds,
                                                            std::span<const std::int32_t> subscripts) {
  if (subscripts.size() != bounds.size()) return Err(RuntimeError{err::SubscriptOutOfRange});
  std::uint64_t index = 0;
  for (std::size_t d = 0; d < bounds.size(); ++d) {
    const auto [lower, upper] = bounds[d];
    const std::int32_t s = subscripts[d];
    if (s < lower || s > upper) return Err(RuntimeError{err::SubscriptOutOfRange});
    const std::uint64_t extent = static_cast<std::uint64_t>(std::int64_t{upper} - lower) + 1;
    // The last subscript runs fastest: bounds 0 to 2 and 1 to 4 with subscripts 2 and 3 give 2 * 4
    // + 2 = 10.
    index = index * extent + static_cast<std::uint64_t>(std::int64_t{s} - lower);
  }
  // Fits for the bounds of an array made by create, which caps the element count at
  // kMaxArrayElements.
  return static_cast<std::uint32_t>(index);
}

}  // namespace kqruntime
