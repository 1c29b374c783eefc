/*
 * Checks arrays, records, references and DATA by running short kqasm programs and looking at their
 * outcome and final globals. Larger programs are written out in full, while the tables of cases
 * wrap a snippet in a common program, so one snippet cannot affect the next. The tests pin down
 * what is shared and what is copied: array bodies are shared by their holders, nested records are
 * copied. They also separate errors a BASIC program can cause, such as 9 for a bad subscript and
 * 13 for a wrong kind, from 51 for malformed code.
 */
#include <gtest/gtest.h>

#include "kq-vm/tests/vm_harness.h"

namespace kqvm {
namespace {

using testing::Harness;
using testing::run_program;
using Kind = Value::Kind;

// No DIM runs here: the first LoadArr finds the local Empty and creates a two-dimensional array
// whose bounds run from the option base to 10.
TEST(Arrays, ImplicitDimensionUsesTheModuleOptionBase) {
  for (int base : {0, 1}) {
    Harness h(".module M base " + std::to_string(base) + "\n.main M base " + std::to_string(base) + R"(
.global lo Lng
.global hi Lng
.global first Dbl
.proc main
  .local a Empty
  Source "main.bas" 0
  Stmt 1
  LoadArr 0 a 2 Dbl
  PushInt 1
  ArrBound 1
  StoreGlobal lo
  LoadArr 0 a 2 Dbl
  PushInt 2
  ArrBound 0
  StoreGlobal hi
  LoadArr 0 a 2 Dbl
  PushInt 10
  PushInt 10
  LoadElem 2
  StoreGlobal first
  End
.end
)");
    EXPECT_EQ(h.run(), RunOutcome::ended());
    // ArrBound 1 gives the lower bound and ArrBound 0 the upper one, each for the dimension number
    // pushed before it. Only the lower bound follows the option base.
    EXPECT_EQ(h.global(0).as_i4(), base);
    EXPECT_EQ(h.global(1).as_i4(), 10);
    // Element (10, 10) is the last one under either base, and it already has the array's element
    // type although nothing was stored in it.
    EXPECT_EQ(h.global(2).kind(), Kind::Dbl);
  }
}

TEST(Arrays, DimensionErrors) {
  // Bounds are pushed lower first, so 5 and 4 make an empty range and give 9. A second DIM gives
  // 10 unless the array was erased, while CommonArr may be repeated as long as bounds and element
  // type agree. Dimension numbers start at 1, so 0 and 2 both fail on a one-dimensional array.
  // 67108865 elements exceed what can be allocated and give 7.
  const std::pair<const char*, RunOutcome> cases[] = {
      {"PushInt 0\n PushInt 3\n DimArr 0 a 1 Int\n PushInt 0\n PushInt 3\n DimArr 0 a 1 Int",
       RunOutcome::error(10, 1)},
      {"PushInt 0\n PushInt 3\n DimArr 0 a 1 Int\n EraseSlot 0 a\n PushInt 0\n PushInt 3\n DimArr 0 a 1 Int",
       RunOutcome::ended()},
      {"PushInt 5\n PushInt 4\n DimArr 0 a 1 Int", RunOutcome::error(9, 1)},
      {"PushLng 0\n PushLng 67108864\n DimArr 0 a 1 Int", RunOutcome::error(7, 1)},
      {"PushInt 0\n PushInt 3\n DimArr 0 a 1 Int\n LoadArr 0 a 1 Int\n PushInt 0\n ArrBound 1",
       RunOutcome::error(9, 1)},
      {"PushInt 0\n PushInt 3\n DimArr 0 a 1 Int\n LoadArr 0 a 1 Int\n PushInt 2\n ArrBound 0",
       RunOutcome::error(9, 1)},
      {"PushInt 0\n PushInt 3\n DimArr 0 a 1 Int\n LoadArr 0 a 1 Int\n PushInt 4\n LoadElem 1",
       RunOutcome::error(9, 1)},
      {"PushInt 0\n PushInt 3\n DimArr 0 a 1 Int\n LoadArr 0 a 1 Int\n PushInt 1\n PushInt 1\n LoadElem 2",
       RunOutcome::error(9, 1)},
      {"PushStr \"x\"\n StoreLocal a\n LoadArr 0 a 1 Int", RunOutcome::error(13, 1)},
      {"PushInt 1\n PushInt 2\n CommonArr 0 a 1 Int\n PushInt 1\n PushInt 2\n CommonArr 0 a 1 Int",
       RunOutcome::ended()},
      {"PushInt 1\n PushInt 2\n CommonArr 0 a 1 Int\n PushInt 1\n PushInt 3\n CommonArr 0 a 1 Int",
       RunOutcome::error(13, 1)},
      {"PushInt 1\n PushInt 2\n CommonArr 0 a 1 Int\n PushInt 1\n PushInt 2\n CommonArr 0 a 1 Lng",
       RunOutcome::error(13, 1)},
      {"LoadArr 0 a 1 Int\n LoadElem 1", RunOutcome::error(13, 1)},  // the array is popped as the subscript
      {"PushInt 1\n LoadElem 1", RunOutcome::error(51, 1)},
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(run_program(std::string(".proc main\n .local a Empty\n Stmt 1\n ") + code + "\n End\n.end"), expected)
        << code;
}

// The reference to a(9) has to be made before shrink runs, while that element still exists. It
// survives the redimension as a value, and the bounds are checked only when store writes through
// it. The error arises in store, but main's handler takes it.
TEST(Arrays, RedimIsSeenByEveryHolderAndShrinkingInvalidatesElementReferences) {
  Harness h(R"(
.global size Lng
.global code Lng
.proc main
  .local a Empty
  .local r Empty
  OnErrorGoto caught
  PushInt 0
  PushInt 9
  DimArr 0 a 1 Int
  LoadArr 0 a 1 Int
  PushInt 9
  MakeRefElem 1
  StoreLocal r
  LoadArr 0 a 1 Int
  Call shrink 1
  LoadArr 0 a 1 Int
  PushInt 1
  ArrBound 0
  StoreGlobal size
  Stmt 5
  LoadLocal r
  PushInt 1
  Call store 2
  End
caught:
  LoadErr
  StoreGlobal code
  End
.end
.proc shrink
  .param arr Untyped8
  PushInt 0
  PushInt 2
  RedimArr 0 arr 1 Int
  RetProc
.end
.proc store
  .param place Untyped8
  .param v Untyped8
  LoadLocal v
  StoreRef place
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i4(), 2);   // the caller's array was redimensioned in place
  // This 9 is the error code saved by the handler; that it equals the element's index is a
  // coincidence.
  EXPECT_EQ(h.global(1).as_i4(), 9);   // storing through element 9 of a 3-element array
}

// CopyRec takes the source first and the destination on top. The list field is set before the copy
// so that both records hold the same array afterwards. Copying src onto itself at the end must be
// harmless.
TEST(Records, FieldsReferencesAndDeepCopy) {
  Harness h(R"(
.type Inner
  n Int
.end
.type Outer
  inner Udt(Inner)
  list Empty
  s Str
.end
.global src Udt(Outer)
.global dst Udt(Outer)
.global src_n Int
.global dst_n Int
.global shared Int
.proc main
  .local arr Empty
  PushInt 0
  PushInt 1
  DimArr 0 arr 1 Int
  LoadGlobal src
  LoadArr 0 arr 1 Int
  StoreField 1
  LoadGlobal src
  LoadGlobal dst
  CopyRec
  ; dst.inner.n = 5 through a two-step field reference
  LoadGlobal dst
  MakeRefField 0
  MakeRefField 0
  PushInt 5
  Call store 2
  ; dst.list(1) = 8 reaches the shared array
  LoadGlobal dst
  LoadField 1
  PushInt 1
  PushInt 8
  StoreElem 1
  LoadGlobal src
  LoadField 0
  LoadField 0
  StoreGlobal src_n
  LoadGlobal dst
  LoadField 0
  LoadField 0
  StoreGlobal dst_n
  LoadArr 0 arr 1 Int
  PushInt 1
  LoadElem 1
  StoreGlobal shared
  LoadGlobal src
  LoadGlobal src
  CopyRec
  End
.end
.proc store
  .param place Untyped8
  .param v Untyped8
  LoadLocal v
  StoreRef place
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // The 5 written through dst.inner.n did not reach src, so the nested record was copied and not
  // shared.
  EXPECT_EQ(h.global(2).as_i2(), 0);
  EXPECT_EQ(h.global(3).as_i2(), 5);
  // The 8 was stored through dst's list field and read back through main's own arr, so the copy
  // kept the same array body.
  EXPECT_EQ(h.global(4).as_i2(), 8);
}

// Stores that would make a body hold itself, directly or through other bodies: refused with error
// 13, so nothing is left that keeps itself alive (the sanitizer build's leak check sees any that is).
// The stores beside them build the same shapes without a loop and still succeed.
TEST(Records, StoreThatWouldMakeABodyHoldItselfIsATypeMismatch) {
  // The line in the outcome tells which store was refused: where an earlier store must succeed
  // first, the one closing the loop stands under Stmt 2. StoreField takes the record below the
  // value, and StoreElem takes array, subscript, value.
  const std::pair<const char*, RunOutcome> cases[] = {
      // a.self = a
      {"LoadGlobal a\n LoadGlobal a\n StoreField 0", RunOutcome::error(13, 1)},
      // a.self = b, then b.self = a
      {"LoadGlobal a\n LoadGlobal b\n StoreField 0\n Stmt 2\n LoadGlobal b\n LoadGlobal a\n StoreField 0",
       RunOutcome::error(13, 2)},
      // a.self = b twice, and b.self = arr: shared, no loop
      {"LoadGlobal a\n LoadGlobal b\n StoreField 0\n LoadGlobal b\n LoadArr 0 arr 1 Empty\n StoreField 0\n"
       " LoadGlobal a\n LoadGlobal b\n StoreField 0",
       RunOutcome::ended()},
      // a.self = a.n as a field reference
      {"LoadGlobal a\n LoadGlobal a\n MakeRefField 1\n StoreField 0", RunOutcome::error(13, 1)},
      // arr(0) = arr
      {"LoadArr 0 arr 1 Empty\n PushInt 0\n LoadArr 0 arr 1 Empty\n StoreElem 1", RunOutcome::error(13, 1)},
      // arr(0) = other, other(0) = a: no loop
      {"LoadArr 0 arr 1 Empty\n PushInt 0\n LoadArr 0 other 1 Empty\n StoreElem 1\n"
       " LoadArr 0 other 1 Empty\n PushInt 0\n LoadGlobal a\n StoreElem 1",
       RunOutcome::ended()},
      // a.self = arr, then arr(0) = a (the element store in the fast path's register form)
      {"LoadGlobal a\n LoadArr 0 arr 1 Empty\n StoreField 0\n Stmt 2\n LoadArr 0 arr 1 Empty\n PushInt 0\n"
       " LoadGlobal a\n StoreElem 1",
       RunOutcome::error(13, 2)},
      // arr(1) = a reference to arr(0)
      {"LoadArr 0 arr 1 Empty\n PushInt 1\n LoadArr 0 arr 1 Empty\n PushInt 0\n MakeRefElem 1\n StoreElem 1",
       RunOutcome::error(13, 1)},
      // through a procedure's reference parameter (its store is line 9): a.self = a, arr(0) = arr
      {"LoadGlobal a\n MakeRefField 0\n LoadGlobal a\n Call store 2", RunOutcome::error(13, 9)},
      {"LoadArr 0 arr 1 Empty\n PushInt 0\n MakeRefElem 1\n LoadArr 0 arr 1 Empty\n Call store 2",
       RunOutcome::error(13, 9)},
      // LSET a.self = a
      {"LoadGlobal a\n MakeRefField 0\n LoadGlobal a\n LsetRset 0", RunOutcome::error(13, 1)},
      // b.self = arr and arr(0) = a, then a = b (a record copy that shares the array)
      {"LoadGlobal b\n LoadArr 0 arr 1 Empty\n StoreField 0\n LoadArr 0 arr 1 Empty\n PushInt 0\n"
       " LoadGlobal a\n StoreElem 1\n Stmt 2\n LoadGlobal b\n LoadGlobal a\n CopyRec",
       RunOutcome::error(13, 2)},
      // the same copy the other way (b = a) leaves no loop
      {"LoadGlobal b\n LoadArr 0 arr 1 Empty\n StoreField 0\n LoadArr 0 arr 1 Empty\n PushInt 0\n"
       " LoadGlobal a\n StoreElem 1\n Stmt 2\n LoadGlobal a\n LoadGlobal b\n CopyRec",
       RunOutcome::ended()},
  };
  // The field self and both locals start Empty so that they can take a record, an array or a
  // reference. The arrays come into being at their first LoadArr, with element type Empty for the
  // same reason.
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(run_program(std::string(".type T\n self Empty\n n Int\n.end\n.global a Udt(T)\n.global b Udt(T)\n"
                                      ".proc main\n .local arr Empty\n .local other Empty\n Stmt 1\n ") +
                          code + "\n End\n.end\n"
                                 ".proc store\n .param place Untyped8\n .param v Untyped8\n"
                                 " Stmt 9\n LoadLocal v\n StoreRef place\n RetProc\n.end\n"),
              expected)
        << code;
}

// The field n is set to 7 before the refused store, so that the copy made in the handler has a
// value to be recognised by.
TEST(Records, RefusedSelfStoreLeavesTheFieldAsItWas) {
  // The record holds itself nowhere, and a later record copy of it ends with its own values.
  Harness h(R"(
.type T
  self Empty
  n Int
.end
.global a Udt(T)
.global b Udt(T)
.global code Lng
.proc main
  Stmt 1
  OnErrorGoto fail
  LoadGlobal a
  PushInt 7
  StoreField 1
  Stmt 2
  LoadGlobal a
  LoadGlobal a
  StoreField 0
  End
fail:
  Stmt 10
  LoadErr
  StoreGlobal code
  LoadGlobal a
  LoadGlobal b
  CopyRec
  End
.end
)");
  ASSERT_TRUE(h.loaded());
  EXPECT_EQ(h.run(), RunOutcome::ended());
  // The program ends normally whether or not the store is refused, so only this code proves that
  // the handler ran.
  EXPECT_EQ(h.global(2).as_i4(), 13);
  const auto a = h.global(0).as_record().read();
  // The check has to come before the write: a field changed first and refused afterwards would not
  // be Empty here.
  EXPECT_TRUE(a->fields[0].is_empty());
  const auto b = h.global(1).as_record().read();
  EXPECT_TRUE(b->fields[0].is_empty());
  EXPECT_EQ(b->fields[1].as_i2(), 7);
}

TEST(Records, ReferenceErrors) {
  // A wrong kind of operand gives 13, a missing operand or a field number outside the type gives
  // 51. The first case shows that a reference to the slot does not stand for the record in it;
  // MakeRefField needs the loaded record or a field reference.
  const std::pair<const char*, RunOutcome> cases[] = {
      {"MakeRefGlobal g\n MakeRefField 0", RunOutcome::error(13, 1)},
      {"PushInt 1\n MakeRefField 0", RunOutcome::error(13, 1)},
      {"PushInt 1\n LoadField 0", RunOutcome::error(13, 1)},
      {"LoadGlobal g\n LoadField 7", RunOutcome::error(51, 1)},
      {"PushInt 1\n LoadGlobal g\n CopyRec", RunOutcome::error(13, 1)},
      {"LoadGlobal g\n CopyRec", RunOutcome::error(51, 1)},
  };
  for (const auto& [code, expected] : cases)
    EXPECT_EQ(run_program(std::string(".type T\n a Int\n.end\n.global g Udt(T)\n.proc main\n Stmt 1\n ") + code +
                          "\n End\n.end"),
              expected)
        << code;
}

// The caller passes the value of g and no reference, so the parameter slot holds a plain 4.
// StoreRef then replaces the slot itself, and g changes only through the StoreGlobal in p.
TEST(References, LoadRefAndStoreRefOnPlainSlots) {
  Harness h(R"(
.global g Int
.proc main
  PushInt 4
  StoreGlobal g
  LoadGlobal g
  Call p 1
  End
.end
.proc p
  .param n Untyped8
  PushInt 9
  StoreRef n
  LoadRef n
  StoreGlobal g
  RetProc
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_EQ(h.global(0).as_i2(), 9);  // the slot was overwritten, then read back
}

// One of the two stack entries goes to b and the other is popped, which must not release the body
// the globals still hold. The check is for identity, since equal contents would not prove sharing.
TEST(References, DupSharesTheArrayBody) {
  Harness h(R"(
.global a Empty
.global b Empty
.proc main
  PushInt 0
  PushInt 0
  DimArr 1 a 1 Int
  LoadArr 1 a 1 Int
  Dup
  StoreGlobal b
  Pop
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::ended());
  EXPECT_TRUE(h.global(0).as_array().same(h.global(1).as_array()));
}

// After Restore the reads start again at "one", so b goes from "two" back to "one". The next read
// takes "two", and the last one finds no item and gives error 4.
TEST(Data, ReadAndRestore) {
  Harness h(R"(
.data first "one"
.data "two"
.global a Str
.global b Str
.proc main
  Stmt 1
  ReadData 0
  StoreGlobal a
  ReadData 0
  StoreGlobal b
  Restore first
  ReadData 0
  StoreGlobal b
  ReadData 0
  ReadData 0
  End
.end
)");
  EXPECT_EQ(h.run(), RunOutcome::error(4, 1));
  EXPECT_EQ(h.global(0).as_str().view(), "one");
  EXPECT_EQ(h.global(1).as_str().view(), "one");
}

}  // namespace
}  // namespace kqvm
