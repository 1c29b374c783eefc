// The run-time value model: Value, SharedText, shared array and record bodies, Reference, declared types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq-base/fatal.h"
#include "kq-base/result.h"
#include "kq-runtime/errors.h"
#include "kq-runtime/memory_limits.h"
#include "kq-runtime/objref.h"

namespace kqruntime {

using kqbase::Err;
using kqbase::Result;

// Kind of a declared type; the codes are those of the program image.
enum class ValueType : std::uint8_t { Int, Lng, Sng, Dbl, Cur, Str, FixedStr, Udt, Empty };

// A declared type: the kind plus the fixed-string length or the record type index.
struct TypeInit {
  ValueType kind = ValueType::Empty;
  std::uint32_t extra = 0;

  std::uint32_t fixed_length() const { return extra; }
  std::uint16_t record_type() const { return static_cast<std::uint16_t>(extra); }
  friend bool operator==(const TypeInit&, const TypeInit&) = default;
};

// A user record type (TYPE ... END TYPE) at run time. Field names are not kept.
struct RecordType {
  std::string name;
  std::vector<TypeInit> field_types;
};

// Immutable, reference-counted UTF-8 text. Lengths count bytes; text functions count scalar values.
class SharedText {
 public:
  SharedText();  // the empty text (a block of its own)
  static SharedText copy_from(std::string_view bytes);
  static SharedText from_owned(std::string&& text);
  // A new text: a followed by b, in one allocation.
  static SharedText concat(std::string_view a, std::string_view b);
  // A new text: head followed by `blanks` spaces, in one allocation.
  static SharedText padded(std::string_view head, std::size_t blanks);

  SharedText(const SharedText& other) noexcept : block_(other.block_), len_(other.len_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_), len_(other.len_) {
    other.block_ = nullptr;
    other.len_ = 0;
  }
  SharedText& operator=(SharedText other) noexcept {
    std::swap(block_, other.block_);
    std::swap(len_, other.len_);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const { return {data(), len_}; }
  const char* data() const { return reinterpret_cast<const char*>(block_ + 1); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string to_text() const { return std::string(view()); }
  // The text becomes a copy of bytes (which must not lie in it). A block no other text shares is
  // reused, resized in place where the allocator can; a shared one stays as it is for its other
  // holders and this text gets a new one.
  void assign(std::string_view bytes);
  std::uint64_t use_count() const { return block_ ? block_->count : 0; }
  bool same_block(const SharedText& other) const { return block_ == other.block_; }

 private:
  // The count followed by the bytes.
  struct Block {
    std::uint64_t count;
  };
  SharedText(Block* block, std::size_t len) : block_(block), len_(len) {}
  static Block* allocate(std::size_t len);
  void retain() noexcept;
  void release() noexcept;

  Block* block_;
  std::size_t len_;
};

// A counted body with a run-time borrow discipline: any number of readers or exactly one writer.
// A conflicting borrow is an internal fault; the interpreter never nests accesses to one body.
template <class T>
class Shared {
  struct Box {
    std::uint64_t count;
    std::int32_t borrow;  // > 0 readers, -1 one writer
    T body;
  };

 public:
  static Shared make(T body) { return Shared(new Box{1, 0, std::move(body)}); }
  Shared() noexcept : box_(nullptr) {}  // no body; only a placeholder to assign to

  Shared(const Shared& other) noexcept : box_(other.box_) { retain(); }
  Shared(Shared&& other) noexcept : box_(other.box_) { other.box_ = nullptr; }
  Shared& operator=(Shared other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~Shared() { release(); }

  class ReadGuard {
   public:
    explicit ReadGuard(const Shared& s) : box_(s.box_) {
      KQ_CHECK(box_->borrow >= 0, "Lesezugriff während eines Schreibzugriffs");
      ++box_->borrow;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { --box_->borrow; }
    const T& operator*() const { return box_->body; }
    const T* operator->() const { return &box_->body; }

   private:
    Box* box_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(const Shared& s) : box_(s.box_) {
      KQ_CHECK(box_->borrow == 0, "Schreibzugriff auf einen geliehenen Rumpf");
      box_->borrow = -1;
      if constexpr (requires(T& t) { t.note_write(); }) box_->body.note_write();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { box_->borrow = 0; }
    T& operator*() const { return box_->body; }
    T* operator->() const { return &box_->body; }

   private:
    Box* box_;
  };

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() const { return WriteGuard(*this); }
  // The body without a borrow, for an access that runs no other code while it lasts (a scalar
  // element read or written by the interpreter's inline forms).
  T& unguarded() const { return box_->body; }

  bool same(const Shared& other) const { return box_ == other.box_; }
  const void* identity() const { return box_; }
  std::uint64_t use_count() const { return box_->count; }

 private:
  explicit Shared(Box* box) : box_(box) {}
  void retain() noexcept {
    if (box_) {
      KQ_CHECK(box_->count != UINT64_MAX, "Referenzzähler übergelaufen");
      ++box_->count;
    }
  }
  void release() noexcept {
    if (box_ && --box_->count == 0) dispose(box_);
  }
  // Deleting a body releases the bodies it holds, and those theirs, down a chain of any length
  // (a record in a field of a record ..., built at run time): while one deletion of this type is
  // in progress the nested ones only queue their boxes, and the outermost deletes them in turn, so
  // the native stack never grows with the chain.
  static void dispose(Box* box) noexcept {
    thread_local std::vector<Box*> queued;
    thread_local bool deleting = false;
    if (deleting) {
      queued.push_back(box);
      return;
    }
    deleting = true;
    delete box;
    while (!queued.empty()) {
      Box* next = queued.back();
      queued.pop_back();
      delete next;
    }
    deleting = false;
  }

  Box* box_;
};

struct ArrayBody;
struct RecordBody;
using ArrayHandle = Shared<ArrayBody>;
using RecordHandle = Shared<RecordBody>;

// A place that can be read and written: a global, a local slot, an array element or a record field path.
class Reference {
 public:
  enum class Kind : std::uint8_t { Global, Local, Element, Field };

  static Reference global(std::uint16_t index) { return Reference(Kind::Global, index); }
  static Reference local(std::uint32_t slot) { return Reference(Kind::Local, slot); }
  static Reference element(ArrayHandle array, std::uint32_t index);
  static Reference field(RecordHandle root, std::vector<std::uint16_t> path);

  Reference(const Reference& other);
  Reference(Reference&& other) noexcept : kind_(other.kind_), index_(other.index_), ptr_(other.ptr_) {
    other.kind_ = Kind::Global;
    other.ptr_ = nullptr;
  }
  Reference& operator=(Reference other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(index_, other.index_);
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Reference() {
    if (ptr_) destroy();
  }

  Kind kind() const { return kind_; }
  // A Global or Local reference: plain bits, nothing to copy or release.
  bool is_variable() const { return ptr_ == nullptr; }
  std::uint16_t global_index() const { return static_cast<std::uint16_t>(index_); }
  std::uint32_t local_slot() const { return index_; }
  const ArrayHandle& element_array() const { return *static_cast<ArrayHandle*>(ptr_); }
  std::uint32_t element_index() const { return index_; }
  const RecordHandle& field_root() const;
  const std::vector<std::uint16_t>& field_path() const;
  // A new Field reference with one more step; this one is unchanged.
  Reference with_field(std::uint16_t field) const;

 private:
  struct FieldPath;
  void destroy();
  Reference(Kind kind, std::uint32_t index, void* ptr = nullptr) : kind_(kind), index_(index), ptr_(ptr) {}

  Kind kind_;
  std::uint32_t index_;  // global index, absolute slot, or element index
  void* ptr_;            // ArrayHandle* for Element, FieldPath* for Field, else null
};

// The tagged BASIC value. Scalars copy as plain bits; texts, arrays and records share their bodies.
class Value {
 public:
  // The kinds without a counted body first, then Ref (counted only for an element or a field), then
  // the counted ones: a copy or a release tests one bound.
  enum class Kind : std::uint8_t { Int, Lng, Sng, Dbl, Cur, Object, Empty, Ref, Str, Array, Record };

  // The payload bytes of a scalar or Empty beyond its own field are never read, only copied.
  Value() noexcept : kind_(Kind::Empty) {}
  static Value i2(std::int16_t v) { Value r(Kind::Int); r.i2_ = v; return r; }
  static Value i4(std::int32_t v) { Value r(Kind::Lng); r.i4_ = v; return r; }
  static Value r4(float v) { Value r(Kind::Sng); r.r4_ = v; return r; }
  static Value r8(double v) { Value r(Kind::Dbl); r.r8_ = v; return r; }
  static Value cy(std::int64_t v) { Value r(Kind::Cur); r.cy_ = v; return r; }
  static Value str(SharedText t) { Value r(Kind::Str); new (&r.str_) SharedText(std::move(t)); return r; }
  static Value str(std::string_view t) { return str(SharedText::copy_from(t)); }
  static Value object(ObjRef o) { Value r(Kind::Object); new (&r.obj_) ObjRef(o); return r; }
  static Value array(ArrayHandle a) { Value r(Kind::Array); new (&r.arr_) ArrayHandle(std::move(a)); return r; }
  static Value record(RecordHandle h) { Value r(Kind::Record); new (&r.rec_) RecordHandle(std::move(h)); return r; }
  static Value ref(Reference x) { Value r(Kind::Ref); new (&r.ref_) Reference(std::move(x)); return r; }
  static Value empty() { return Value(); }

  // The default value of a declared type; a Udt index outside the list is an internal fault.
  static Value default_for_type(const TypeInit& type, std::span<const RecordType> types);

  // Inlined always: the interpreter copies values on every load.
  [[gnu::always_inline]] Value(const Value& other) : kind_(other.kind_) {
    if (is_plain(kind_) || (kind_ == Kind::Ref && other.ref_.is_variable())) std::memcpy(raw_, other.raw_, sizeof raw_);
    else copy_counted(other);
  }
  Value(Value&& other) noexcept : kind_(other.kind_) {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.kind_ = Kind::Empty;
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // The payload bytes of an Empty value are never set; copying them is harmless, and g++ says
  // otherwise once this is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  [[gnu::always_inline]] Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      reset();
      kind_ = other.kind_;
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.kind_ = Kind::Empty;
    }
    return *this;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  ~Value() { reset(); }

  // The copy: texts and bodies shared, a Field reference with its own path. Both names are one operation.
  Value clone() const { return *this; }
  Value clone_vm_copy() const { return *this; }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Whether the value shares a counted body (a text, an array, a record, a reference's path).
  bool is_counted() const { return !is_plain(kind_); }
  bool is_empty() const { return kind_ == Kind::Empty; }
  bool is_number() const { return kind_ <= Kind::Cur; }

  std::int16_t as_i2() const { return i2_; }
  std::int32_t as_i4() const { return i4_; }
  float as_r4() const { return r4_; }
  double as_r8() const { return r8_; }
  std::int64_t as_cy() const { return cy_; }
  const SharedText& as_str() const { return str_; }
  ObjRef as_object() const { return obj_; }
  const ArrayHandle& as_array() const { return arr_; }
  const RecordHandle& as_record() const { return rec_; }
  const Reference& as_ref() const { return ref_; }

  // Replace the value by a copy of the bytes as a text; a text of its own (shared with no other
  // value) keeps its block.
  void set_text(std::string_view bytes) {
    if (kind_ == Kind::Str) {
      str_.assign(bytes);
      return;
    }
    reset();
    new (&str_) SharedText(SharedText::copy_from(bytes));
    kind_ = Kind::Str;
  }
  // Replace the value by a scalar without building a temporary.
  void set_i2(std::int16_t v) {
    reset();
    kind_ = Kind::Int;
    i2_ = v;
  }
  void set_i4(std::int32_t v) {
    reset();
    kind_ = Kind::Lng;
    i4_ = v;
  }
  void set_r8(double v) {
    reset();
    kind_ = Kind::Dbl;
    r8_ = v;
  }

 private:
  explicit Value(Kind k) noexcept : kind_(k) {}
  // Kinds whose payload holds no count: a copy is a copy of the bits.
  static constexpr bool is_plain(Kind k) { return k < Kind::Ref; }
  [[gnu::always_inline]] void reset() noexcept {
    if (!is_plain(kind_) && !(kind_ == Kind::Ref && ref_.is_variable())) release_counted();
    kind_ = Kind::Empty;
  }
  void copy_counted(const Value& other);
  void release_counted() noexcept;

  Kind kind_;
  union {
    std::int16_t i2_;
    std::int32_t i4_;
    float r4_;
    double r8_;
    std::int64_t cy_;
    ObjRef obj_;
    SharedText str_;
    ArrayHandle arr_;
    RecordHandle rec_;
    Reference ref_;
    unsigned char raw_[24];
  };
};
static_assert(sizeof(Value) == 32, "a Value is 32 bytes");

// Bounds per dimension in declaration order; lower <= upper always holds.
using Bounds = std::vector<std::pair<std::int32_t, std::int32_t>>;

inline constexpr std::uint64_t kMaxArrayElements = 67'108'864;  // 2^26

// The most bytes one request may build beyond its Value cells: a default of a declared type (its
// texts, record bodies and fields), an array body's element defaults, the locals of all active
// frames, the operand stack, the blanks of a print item for the printer. Past it the request is
// error 7 (Out of memory), decided before anything is allocated. The 2^26 cells of the largest
// array are governed by kMaxArrayElements alone.
inline constexpr std::uint64_t kMemoryBound = std::uint64_t{1} << 30;
// Record types nested deeper than this (a record in a record in ...) count as past the bound.
inline constexpr std::uint32_t kMaxRecordNesting = 64;

// What building the defaults of declared types costs, computed once from a program's record types
// (a field refers only to record types defined before its own, so one pass in order suffices).
class BuildCost {
 public:
  BuildCost() = default;
  explicit BuildCost(std::span<const RecordType> types);

  // Bytes that Value::default_for_type(t) allocates; above kMemoryBound means past the bound.
  std::uint64_t bytes(const TypeInit& t) const;
  bool fits(const TypeInit& t) const { return bytes(t) <= kMemoryBound; }
  // Bytes of count element defaults of t, saturated: above kMemoryBound means past the bound.
  std::uint64_t array_bytes(std::uint64_t count, const TypeInit& t) const;

 private:
  std::vector<std::uint64_t> record_bytes_;
};

// a + b and a * b, each saturating at kMemoryBound + 1 (past the bound).
std::uint64_t cost_add(std::uint64_t a, std::uint64_t b);
std::uint64_t cost_mul(std::uint64_t a, std::uint64_t b);

struct ArrayBody {
  Bounds bounds;
  std::vector<Value> elements;  // row-major: the last subscript varies fastest
  TypeInit element_type;
  // Of one dimension: the lower bound of its subscripts (the elements are the subscripts from it
  // up) and the count of its elements; of any other, 0 elements. Kept apart so that an element's
  // place takes one bound test on one field.
  std::int32_t lower1 = 0;
  std::uint32_t count1 = 0;
  // count1 while no element can hold a counted value (made so, and since written only with
  // scalars over scalars by the interpreter's inline forms), else 0: below it an inline store
  // writes a scalar without reading the element first. Any write borrow clears it.
  std::uint32_t scalar_count1 = 0;
  MemoryCharge cells;  // the element cells, in the memory account

  // The element of a one-dimensional body at a subscript; none outside the bounds or for another
  // number of dimensions.
  Value* element1(std::int32_t s) {
    const std::uint64_t i = static_cast<std::uint64_t>(std::int64_t{s} - lower1);
    return i < count1 ? elements.data() + i : nullptr;
  }
  const Value* element1(std::int32_t s) const { return const_cast<ArrayBody*>(this)->element1(s); }
  // Called by every write borrow: what it writes is not known here.
  void note_write() { scalar_count1 = 0; }

  // Every element a separate default of the element type; error 9 or 7 from the first failing
  // dimension, then error 7 when the element defaults are past the memory bound.
  static Result<ArrayBody, RuntimeError> create(Bounds bounds, const TypeInit& element_type,
                                                std::span<const RecordType> types, const BuildCost& cost);
  static Result<std::uint32_t, RuntimeError> linear_index(const Bounds& bounds,
                                                          std::span<const std::int32_t> subscripts);
};

struct RecordBody {
  RecordBody() = default;
  explicit RecordBody(std::vector<Value> values) : fields(std::move(values)) { charge_fields(); }
  // Charges the field cells to the memory account, once the list is complete.
  void charge_fields() { charge = MemoryCharge(fields.size() * sizeof(Value)); }

  std::vector<Value> fields;  // in the declaration order of the record type
  MemoryCharge charge;
};

}  // namespace kqruntime
