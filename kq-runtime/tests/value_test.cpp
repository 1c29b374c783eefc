/*
 * Checks how values are built, shared, measured and released, and how arrays turn subscripts into
 * positions. Defaults come from a TypeInit and a table of record types; BuildCost works out from
 * the same table what a default would need, so ArrayBody::create can refuse an array before
 * filling it. Copies of a value share the text, record or array behind it, which the tests observe
 * through use counts, block addresses and the memory account. That account and its budget outlive
 * a single test, so the tests measure from a base and put the budget back.
 */
#include "kq-runtime/value.h"

#include <gtest/gtest.h>

namespace kqruntime {
namespace {

// The meaning of extra depends on the kind: an index into the record types for Udt, a length for
// FixedStr.
TypeInit t(ValueType k, std::uint32_t extra = 0) { return TypeInit{k, extra}; }

TEST(DefaultForType, EveryKind) {
  std::vector<RecordType> types = {{"P", {t(ValueType::Int), t(ValueType::FixedStr, 3)}},
                                   {"Q", {t(ValueType::Udt, 0), t(ValueType::Dbl)}}};
  EXPECT_EQ(Value::default_for_type(t(ValueType::Int), types).kind(), Value::Kind::Int);
  EXPECT_EQ(Value::default_for_type(t(ValueType::Lng), types).as_i4(), 0);
  EXPECT_EQ(Value::default_for_type(t(ValueType::Sng), types).kind(), Value::Kind::Sng);
  EXPECT_EQ(Value::default_for_type(t(ValueType::Dbl), types).as_r8(), 0.0);
  EXPECT_EQ(Value::default_for_type(t(ValueType::Cur), types).as_cy(), 0);
  EXPECT_EQ(Value::default_for_type(t(ValueType::Str), types).as_str().view(), "");
  EXPECT_EQ(Value::default_for_type(t(ValueType::FixedStr, 4), types).as_str().view(), "    ");
  EXPECT_EQ(Value::default_for_type(t(ValueType::FixedStr, 0), types).as_str().view(), "");
  EXPECT_TRUE(Value::default_for_type(t(ValueType::Empty), types).is_empty());

  // Type 1 holds type 0 as its first field, so the default has to build the inner record as well,
  // down to its three blanks.
  Value q = Value::default_for_type(t(ValueType::Udt, 1), types);
  ASSERT_EQ(q.kind(), Value::Kind::Record);
  auto body = q.as_record().read();
  ASSERT_EQ(body->fields.size(), 2u);
  ASSERT_EQ(body->fields[0].kind(), Value::Kind::Record);
  EXPECT_EQ(body->fields[0].as_record().read()->fields[1].as_str().view(), "   ");
  EXPECT_EQ(body->fields[1].kind(), Value::Kind::Dbl);
}

struct CreateCase {
  Bounds bounds;
  bool ok;
  std::uint16_t error;
  std::size_t count;
};

// Bounds include both ends, so {0, 67108864} is one element past the limit of 2^26. Dimensions are
// judged from left to right: {0, 99999999} is too large before the reversed {5, 1} is reached and
// gives 7, while {0, 9} passes and the reversed pair gives 9. No dimensions at all make one
// element.
TEST(ArrayCreate, BoundsAndLimits) {
  const CreateCase cases[] = {
      {{{1, 1}}, true, 0, 1},
      {{{5, 4}}, false, 9, 0},
      {{{-5, 5}}, true, 0, 11},
      {{}, true, 0, 1},
      {{{0, 67108864}}, false, 7, 0},
      {{{0, 99999999}, {5, 1}}, false, 7, 0},
      {{{0, 9}, {5, 1}}, false, 9, 0},
      {{{INT32_MIN, INT32_MAX}}, false, 7, 0},
      {{{0, 65535}, {0, 65535}, {0, 65535}}, false, 7, 0},
      {{{1, 3}, {0, 4}}, true, 0, 15},
  };
  for (const auto& c : cases) {
    auto r = ArrayBody::create(c.bounds, t(ValueType::Int), {}, {});
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(r->elements.size(), c.count);
    else EXPECT_EQ(r.error().code, c.error);
  }
}

TEST(ArrayCreate, LargestArrayHasTwoToTheTwentySixElements) {
  auto r = ArrayBody::create({{0, 67108863}}, t(ValueType::Empty), {}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->elements.size(), 67108864u);
}

// Record types each holding two fields of the type before: type k has 2^k Int fields at its bottom.
std::vector<RecordType> doubling_types(std::size_t levels) {
  std::vector<RecordType> types{{"T0", {t(ValueType::Int), t(ValueType::Int)}}};
  // T0 has two Int fields, so T1 has four and T39 has 2^40, although the table for 40 levels has
  // only 40 entries.
  for (std::uint32_t k = 1; k < levels; ++k)
    types.push_back({"T" + std::to_string(k), {TypeInit{ValueType::Udt, k - 1}, TypeInit{ValueType::Udt, k - 1}}});
  return types;
}

TEST(BuildCost, PastTheMemoryBoundIsDecidedFromTheTypes) {
  const std::vector<RecordType> deep = doubling_types(40);
  const BuildCost cost(deep);
  EXPECT_TRUE(cost.fits(TypeInit{ValueType::Udt, 10}));
  EXPECT_FALSE(cost.fits(TypeInit{ValueType::Udt, 39}));  // 2^40 fields
  EXPECT_FALSE(cost.fits(TypeInit{ValueType::FixedStr, 4294967295u}));
  EXPECT_TRUE(cost.fits(TypeInit{ValueType::FixedStr, 1000000}));
  // A number lives in its cell, so its default needs nothing further.
  EXPECT_EQ(cost.bytes(t(ValueType::Dbl)), 0u);

  // A chain of one-field records nested past the depth bound.
  std::vector<RecordType> chain{{"C0", {t(ValueType::Int)}}};
  // Entry k nests k + 1 records, so entry kMaxRecordNesting - 1 is the deepest that fits.
  for (std::uint32_t k = 1; k <= kMaxRecordNesting; ++k) chain.push_back({"C", {TypeInit{ValueType::Udt, k - 1}}});
  const BuildCost chained(chain);
  EXPECT_TRUE(chained.fits(TypeInit{ValueType::Udt, kMaxRecordNesting - 1}));
  EXPECT_FALSE(chained.fits(TypeInit{ValueType::Udt, kMaxRecordNesting}));

  // Arrays: the cells are bounded by the element count, the element defaults by the memory bound.
  const std::pair<TypeInit, std::uint16_t> arrays[] = {
      {TypeInit{ValueType::Udt, 39}, 7},
      {TypeInit{ValueType::FixedStr, 100}, 7},
      {TypeInit{ValueType::Udt, 10}, 7},
      {TypeInit{ValueType::Str, 0}, 7},  // a block of its own for every element
  };
  // The count of 2^26 elements is itself allowed, so each refusal comes from the element defaults:
  // texts of 100 bytes alone make 6710886400 bytes.
  for (const auto& [element, code] : arrays) {
    auto r = ArrayBody::create({{0, 67108863}}, element, deep, cost);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, code);
  }
  // The extents decide first: error 9 beats the memory bound.
  auto r = ArrayBody::create({{0, 67108863}, {5, 1}}, TypeInit{ValueType::FixedStr, 100}, deep, cost);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 9);
  EXPECT_TRUE(ArrayBody::create({{0, 999}}, TypeInit{ValueType::Udt, 5}, deep, cost).ok());
}

// Releasing through nested destructors would need stack space for each of the million levels and
// could exhaust the stack. Alternating the kinds makes the release pass from records to arrays and
// back.
TEST(SharedBodies, ReleasingALongChainDoesNotRecurse) {
  // A record holding a record holding ..., a million deep, through arrays every other step.
  Value head;
  for (int i = 0; i < 1000000; ++i) {
    RecordBody body;
    body.fields.push_back(std::move(head));
    Value record = Value::record(RecordHandle::make(std::move(body)));
    if (i % 2 == 0) {
      head = std::move(record);
    } else {
      ArrayBody array;
      array.bounds = {{0, 0}};
      array.elements.push_back(std::move(record));
      head = Value::array(ArrayHandle::make(std::move(array)));
    }
  }
  head = Value();  // the whole chain goes here
  EXPECT_TRUE(head.is_empty());
}

// Copying one default text into both cells would share its block, as copies of a Str value do, so
// every cell needs a default built for it alone.
TEST(ArrayCreate, EveryTextElementHasItsOwnBlock) {
  auto r = ArrayBody::create({{0, 1}}, t(ValueType::Str), {}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->elements[0].as_str().same_block(r->elements[1].as_str()));
}

// Each subscript counts from its lower bound and the last one runs fastest: {2, 4} is (2 - 1) * 5
// + (4 - 0) = 9, and {3, 4} is 14, the last of 15 elements. A subscript outside its bounds and a
// wrong number of subscripts give the same error 9.
TEST(LinearIndex, RowMajorAndRange) {
  const Bounds b2 = {{1, 3}, {0, 4}};
  const std::int32_t s24[] = {2, 4};
  EXPECT_EQ(*ArrayBody::linear_index(b2, s24), 9u);
  const std::int32_t s10[] = {1, 0}, s34[] = {3, 4}, s05[] = {0, 5}, one[] = {2};
  EXPECT_EQ(*ArrayBody::linear_index(b2, s10), 0u);
  EXPECT_EQ(*ArrayBody::linear_index(b2, s34), 14u);
  EXPECT_EQ(ArrayBody::linear_index(b2, s05).error().code, 9);
  EXPECT_EQ(ArrayBody::linear_index(b2, one).error().code, 9);
  const Bounds neg = {{-5, 5}};
  const std::int32_t m5[] = {-5}, p5[] = {5}, p6[] = {6};
  EXPECT_EQ(*ArrayBody::linear_index(neg, m5), 0u);
  EXPECT_EQ(*ArrayBody::linear_index(neg, p5), 10u);
  EXPECT_EQ(ArrayBody::linear_index(neg, p6).error().code, 9);
}

TEST(ValueCopy, SharesBodies) {
  Value s = Value::str("abc");
  Value s2 = s;
  EXPECT_TRUE(s.as_str().same_block(s2.as_str()));
  EXPECT_EQ(s.as_str().use_count(), 2u);

  RecordBody body;
  body.fields.push_back(Value::i2(1));
  Value r = Value::record(RecordHandle::make(std::move(body)));
  Value r2 = r.clone();
  // clone shares the record, so a write through r2 shows in r. The write borrow is a temporary and
  // ends with this statement, before r is read.
  r2.as_record().write()->fields[0] = Value::i2(7);
  EXPECT_EQ(r.as_record().read()->fields[0].as_i2(), 7);
  EXPECT_EQ(r.as_record().use_count(), 2u);

  auto arr = ArrayBody::create({{0, 2}}, t(ValueType::Lng), {}, {});
  Value a = Value::array(ArrayHandle::make(std::move(arr).value()));
  Value a2 = a.clone_vm_copy();
  EXPECT_TRUE(a.as_array().same(a2.as_array()));
}

// set_text keeps the block of a text no other value holds; a shared text stays for its other
// holder and the value gets a block of its own.
TEST(ValueCopy, SetTextReusesOnlyAnUnsharedText) {
  struct Case {
    const char* name;
    bool text;    // the value starts as the text abc, else as a number
    bool shared;  // a second value holds the text
    std::string_view bytes;
  };
  const Case cases[] = {
      {"an unshared text, same length", true, false, "xyz"},
      {"an unshared text, longer", true, false, "a longer text than before, past its block"},
      {"an unshared text, emptied", true, false, ""},
      {"a shared text", true, true, "xyz"},
      {"a number", false, false, "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = c.text ? Value::str("abc") : Value::i2(5);
    // Copying v is what shares the text; other has to live past set_text for the block to count as
    // shared.
    const Value other = c.shared ? v : Value::empty();
    const char* const block = c.text ? v.as_str().data() : nullptr;
    v.set_text(c.bytes);
    ASSERT_TRUE(v.is(Value::Kind::Str));
    EXPECT_EQ(v.as_str().view(), c.bytes);
    EXPECT_EQ(v.as_str().use_count(), 1u);
    if (c.shared) {
      EXPECT_EQ(other.as_str().view(), "abc");
    }
    // The address is compared only for an equal length, since a longer text may need a new block.
    if (c.text && !c.shared && c.bytes.size() == 3) {
      EXPECT_EQ(v.as_str().data(), block);
    }
  }
}

TEST(ValueCopy, FieldPathIsCopiedNotShared) {
  RecordBody body;
  body.fields.push_back(Value::i2(1));
  Value ref = Value::ref(Reference::field(RecordHandle::make(std::move(body)), {0}));
  Value copy = ref;
  // with_field extends a copy of the path and does not look the field up: the record has one
  // field, yet index 3 is accepted.
  Value longer = Value::ref(copy.as_ref().with_field(3));
  EXPECT_EQ(ref.as_ref().field_path().size(), 1u);
  EXPECT_EQ(copy.as_ref().field_path().size(), 1u);
  EXPECT_EQ(longer.as_ref().field_path(), (std::vector<std::uint16_t>{0, 3}));
  EXPECT_TRUE(longer.as_ref().field_root().same(ref.as_ref().field_root()));
}

TEST(ValueCopy, ScalarsAndMoves) {
  Value d = Value::r8(2.5);
  Value d2 = d;
  EXPECT_EQ(d2.as_r8(), 2.5);
  Value o = Value::object(ObjRef::element_of(3, 7));
  EXPECT_EQ(Value(o).as_object(), ObjRef::element_of(3, 7));
  Value s = Value::str("x");
  // Moving hands the block over instead of sharing it: the count stays at one and the source
  // becomes Empty.
  Value moved = std::move(s);
  EXPECT_TRUE(s.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.as_str().use_count(), 1u);
  Value e = Value::ref(Reference::element(moved.is_empty() ? ArrayHandle::make({}) : ArrayHandle::make({}), 0));
  e = Value::i2(1);
  EXPECT_EQ(e.as_i2(), 1);
}

TEST(MemoryAccount, ValuesChargeWhatTheyHoldUntilTheLastHolderGoes) {
  const std::uint64_t base = memory_held();
  {
    Value a = Value::str("abc");
    const std::uint64_t one = memory_held() - base;
    EXPECT_GT(one, 3u);
    Value b = a;  // shared: nothing more
    EXPECT_EQ(memory_held() - base, one);
    a.set_text(std::string(1000, 'x'));  // a new block for a; b keeps the old one
    // one covers three bytes of text plus the overhead of a block, so the new block of a costs one
    // + 997, and b still holds the old one.
    EXPECT_EQ(memory_held() - base, 2 * one + 997);
    a.set_text(std::string(10, 'y'));  // a's own block, resized in place
    EXPECT_EQ(memory_held() - base, 2 * one + 7);
    b = Value();
    EXPECT_EQ(memory_held() - base, one + 7);

    std::vector<RecordType> types = {{"P", {t(ValueType::Int), t(ValueType::FixedStr, 3)}}};
    auto array = ArrayBody::create({{1, 10}}, t(ValueType::Udt, 0), types, BuildCost(types));
    ASSERT_TRUE(array);
    // Ten cells, ten records of two fields, ten texts of three bytes.
    EXPECT_GE(memory_held() - base, one + 7 + 30 * sizeof(Value) + 10 * 3);
  }
  EXPECT_EQ(memory_held(), base);
}

TEST(MemoryAccount, AnArrayPastTheBudgetIsNotBuilt) {
  const std::uint64_t base = memory_held();
  // Lng elements need only their cells, so exactly 1000 of them fit the budget and 1001 do not.
  const std::uint64_t saved = set_memory_budget(base + 1000 * sizeof(Value));
  const std::pair<std::int32_t, bool> cases[] = {{900, true}, {1000, true}, {1001, false}};
  for (const auto& [upper, fits] : cases) {
    auto array = ArrayBody::create({{1, upper}}, t(ValueType::Lng), {}, BuildCost());
    // The loop uses EXPECT because an ASSERT would leave the test early and skip restoring the
    // budget below.
    EXPECT_EQ(array.ok(), fits) << upper;
    if (!fits) {
      EXPECT_EQ(array.error().code, err::OutOfMemory);
      EXPECT_EQ(memory_held(), base);  // refused before anything was allocated
    }
  }
  set_memory_budget(saved);
}

// r still holds its read borrow when write is called. EXPECT_DEATH runs the block in a child
// process, so the test program itself lives on, and the child's error output must contain the
// given word.
TEST(SharedBorrow, ConflictingWriteEndsTheProcess) {
  auto h = RecordHandle::make({});
  EXPECT_DEATH(
      {
        auto r = h.read();
        auto w = h.write();
      },
      "geliehenen");
}

}  // namespace
}  // namespace kqruntime
