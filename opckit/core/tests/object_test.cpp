/*
 * Tests SOCmnObject counting via SOCmnPointer: copies, share and casts add references, reset and
 * moves drop or pass them on, detach hands one out, and SOCmnNew maps bad_alloc to out-of-memory.
 */
#include <gtest/gtest.h>

#include <new>

#include "opckit/core/object.h"

namespace {

struct Counted : SOCmnObject {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  int* deaths_;
};

struct Derived : Counted {
  using Counted::Counted;
};

// Its constructor throws bad_alloc, which SOCmnNew reports like a failed allocation.
struct Greedy : SOCmnObject {
  Greedy() { throw std::bad_alloc(); }
};

// Counts run 1, then 3 after a copy and a share, then back to 1; the moved-from pointer is null,
// and the object dies once at scope end.
TEST(SOCmnObject, LastReferenceDeletesTheObjectOnce) {
  int deaths = 0;
  {
    SOCmnPointer<Counted> first = SOCmnNew<Counted>(&deaths);
    EXPECT_EQ(first->getRefCount(), 1);
    SOCmnPointer<Counted> copy = first;
    SOCmnPointer<Counted> shared = SOCmnPointer<Counted>::share(first.get());
    EXPECT_EQ(first->getRefCount(), 3);
    copy.reset();
    shared = nullptr;
    EXPECT_EQ(first->getRefCount(), 1);
    EXPECT_EQ(deaths, 0);
    SOCmnPointer<Counted> moved = std::move(first);
    EXPECT_TRUE(first == nullptr);
    EXPECT_TRUE(moved == copy.get() || copy == nullptr);
    EXPECT_FALSE(moved == first);
    EXPECT_EQ(moved->getRefCount(), 1);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(SOCmnObject, DetachHandsTheReferenceToTheCaller) {
  int deaths = 0;
  SOCmnPointer<Counted> p = SOCmnNew<Counted>(&deaths);
  Counted* raw = p.detach();
  EXPECT_TRUE(p.isNull());
  EXPECT_EQ(raw->release(), 0);
  EXPECT_EQ(deaths, 1);
}

// cast adds its own reference (count 2); a cast to an unrelated type yields null, and the object
// lives until both references go.
TEST(SOCmnObject, CastsKeepTheirOwnReference) {
  int deaths = 0;
  SOCmnPointer<Counted> base = SOCmnNew<Derived>(&deaths);
  SOCmnPointer<Derived> derived = base.cast<Derived>();
  ASSERT_TRUE(derived);
  EXPECT_EQ(base->getRefCount(), 2);
  struct Other : SOCmnObject {};
  EXPECT_TRUE(base.cast<Other>().isNull());
  base.reset();
  EXPECT_EQ(deaths, 0);
  derived.reset();
  EXPECT_EQ(deaths, 1);
}

TEST(SOCmnObject, FailedAllocationThrowsOutOfMemory) {
  try {
    SOCmnNew<Greedy>();
    FAIL() << "no exception";
  } catch (const SOCmnException& e) {
    EXPECT_EQ(e.getId(), SOCMNEXCEPTION_ID_OUTOFMEMORY);
    EXPECT_STREQ(e.what(), "Out of memory");
  }
}

}  // namespace
