/*
 * Tests SOCmnList, a keyed list of counted references, and SOCmnStringList. Item objects can count
 * their own destruction, so tests see when the list drops its last reference. Cases cover
 * exact-key lookup, ownership, walks by position and by iterator that survive removals and
 * appends, destruction of long lists and removal chains, and a reader racing a writer thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "opckit/core/list.h"

namespace {

// When deaths_ is set, the destructor bumps it, showing exactly when the last reference goes.
struct Item : SOCmnObject {
  explicit Item(int v, std::atomic<int>* deaths = nullptr) : value(v), deaths_(deaths) {}
  ~Item() override {
    if (deaths_) ++*deaths_;
  }
  int value;
  std::atomic<int>* deaths_;
};

SOCmnPointer<Item> make(int v, std::atomic<int>* deaths = nullptr) { return SOCmnNew<Item>(v, deaths); }

std::vector<int> values(const SOCmnList<Item>& list) {
  std::vector<int> out;
  for (const auto& item : list) out.push_back(item->value);
  return out;
}

// Keys match case-sensitively, lookup returns the earliest match, and removeKey removes only that
// one, so after two removals 2 and 4 remain.
TEST(SOCmnList, KeepsOrderAndFindsTheFirstExactKey) {
  SOCmnList<Item> list;
  list.add(make(1), "Balance");
  list.add(make(2), "balance");
  list.add(make(3), "Balance");
  list.add(make(4));
  EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.getCount(), 4u);
  EXPECT_EQ(list.findKey("Balance")->value, 1);
  EXPECT_EQ(list.findKey("balance")->value, 2);
  EXPECT_TRUE(list.findKey("BALANCE").isNull());
  EXPECT_TRUE(list.findKey("").isNull());  // entries without a key are not found by key

  EXPECT_TRUE(list.removeKey("Balance"));
  EXPECT_EQ(list.findKey("Balance")->value, 3);
  EXPECT_TRUE(list.removeKey("Balance"));
  EXPECT_FALSE(list.hasKey("Balance"));
  EXPECT_FALSE(list.removeKey("Balance"));
  EXPECT_EQ(values(list), (std::vector<int>{2, 4}));
}

// Each entry holds one reference: kept's count goes from 1 to 2 on add and back on removeObject.
// removeHead hands its reference to the caller, so item 2 dies only at head.reset(), and removeAll
// then frees item 3.
TEST(SOCmnList, HoldsAReferenceUntilTheEntryLeaves) {
  std::atomic<int> deaths = 0;
  SOCmnList<Item> list;
  SOCmnPointer<Item> kept = make(1, &deaths);
  list.add(kept, "a");
  list.add(make(2, &deaths), "b");
  EXPECT_EQ(kept->getRefCount(), 2);
  EXPECT_TRUE(list.removeObject(kept));
  EXPECT_EQ(kept->getRefCount(), 1);
  SOCmnPointer<Item> head;
  SOCmnString key;
  ASSERT_TRUE(list.removeHead(&head, &key));
  EXPECT_EQ(key, "b");
  EXPECT_EQ(head->value, 2);
  EXPECT_FALSE(list.removeHead());
  head.reset();
  EXPECT_EQ(deaths, 1);
  list.add(make(3, &deaths));
  list.removeAll();
  EXPECT_EQ(deaths, 2);
  EXPECT_TRUE(list.isEmpty());
}

// While the walk is on 1, entry 2 ahead, entry 1 itself and a new 4 all change, so the walk sees
// 1, 3, 4; the ended position still finds a later append.
TEST(SOCmnList, AWalkSeesEntriesAppendedMeanwhileAndSkipsRemovedOnes) {
  SOCmnList<Item> list;
  for (int i = 1; i <= 3; ++i) list.add(make(i), SOCmnString::formatted("%d", i));
  std::vector<int> seen;
  auto pos = list.getStartPosition();
  SOCmnPointer<Item> item;
  SOCmnString key;
  while (list.getNext(pos, item, &key)) {
    seen.push_back(item->value);
    EXPECT_EQ(key, SOCmnString::formatted("%d", item->value));
    if (item->value == 1) {
      list.removeKey("2");        // the entry ahead of the walk leaves
      list.removeObject(item);     // and the one just returned
      list.add(make(4), "4");      // and one arrives at the end
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(list.getNext(pos, item));
  list.add(make(5));
  ASSERT_TRUE(list.getNext(pos, item));  // a finished walk finds what is appended later
  EXPECT_EQ(item->value, 5);
}

// The position rests on 3; removing 3 and then 2 must not cut it off from the later 4. The
// iterator half repeats this with 1, 4 and 5.
TEST(SOCmnList, AWalkStandingOnARemovedLastEntryFindsEntriesAppendedLater) {
  SOCmnList<Item> list;
  for (int i = 1; i <= 3; ++i) list.add(make(i));
  auto pos = list.getStartPosition();
  SOCmnPointer<Item> item;
  std::vector<int> seen;
  while (list.getNext(pos, item)) seen.push_back(item->value);
  list.removeObject(item);  // the entry the walk stands on leaves, then the one before it
  list.removeObject(list.findIf([](const SOCmnPointer<Item>& i) { return i->value == 2; }));
  list.add(make(4));
  while (list.getNext(pos, item)) seen.push_back(item->value);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));

  auto it = list.begin();  // on 1, the only entry left before 4
  list.removeObject(*it);
  list.removeObject(list.findIf([](const SOCmnPointer<Item>& i) { return i->value == 4; }));
  list.add(make(5));
  ++it;
  ASSERT_FALSE(it == list.end());
  EXPECT_EQ((*it)->value, 5);
}

// Removing from the back while the walk ends on the last entry leaves each removed entry trailing
// the next; freeing that 100000-long chain must not recurse that deep.
TEST(SOCmnList, ALongChainOfRemovedEntriesIsDestroyedWithoutDeepRecursion) {
  std::atomic<int> deaths = 0;
  {
    SOCmnList<Item> list;
    constexpr int kCount = 100000;
    for (int i = 0; i < kCount; ++i) list.add(make(i, &deaths), SOCmnString::formatted("%d", i));
    auto pos = list.getStartPosition();
    SOCmnPointer<Item> item;
    while (list.getNext(pos, item)) {
    }
    item.reset();
    for (int i = kCount - 1; i >= 0; --i) list.removeKey(SOCmnString::formatted("%d", i));  // from the walk's end back
  }
  EXPECT_EQ(deaths, 100000);
}

// After removeAll, advancing from the removed 2 reaches end although 5 was appended later.
TEST(SOCmnList, AnIteratorStandingOnARemovedEntryGoesOn) {
  SOCmnList<Item> list;
  for (int i = 1; i <= 4; ++i) list.add(make(i));
  auto it = list.begin();
  ++it;  // on 2
  SOCmnPointer<Item> two = *it;
  list.removeObject(two);
  list.removeAll();
  list.add(make(5));
  EXPECT_EQ((*it)->value, 2);  // still readable
  ++it;
  EXPECT_TRUE(it == list.end());  // everything behind it left with removeAll
  EXPECT_EQ(values(list), (std::vector<int>{5}));
}

// The writer appends 0 to 4999 and on every third i removes key i/2 (i=6 removes 3); the reader
// walks until the writer is done, and at least once.
TEST(SOCmnList, ReadersWalkWhileAnotherThreadAppendsAndRemoves) {
  SOCmnList<Item> list;
  constexpr int kCount = 5000;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      list.add(make(i), SOCmnString::formatted("%d", i));
      if (i % 3 == 0) list.removeKey(SOCmnString::formatted("%d", i / 2));
    }
    done = true;
  });
  long walks = 0;
  while (!done || walks == 0) {
    int last = -1;
    for (const auto& item : list) {
      EXPECT_GT(item->value, last);  // order of adding, never a removed or repeated entry out of place
      last = item->value;
    }
    ++walks;
  }
  writer.join();
  EXPECT_EQ(list.snapshot().size(), list.getCount());
}

// All 300000 items must die even though an iterator still stands on the head at scope end.
TEST(SOCmnList, ALongListIsDestroyedWithoutDeepRecursion) {
  std::atomic<int> deaths = 0;
  {
    SOCmnList<Item> list;
    for (int i = 0; i < 300000; ++i) list.add(make(i, &deaths));
    auto it = list.begin();  // a walk holding the head keeps nothing alive beyond the list
  }
  EXPECT_EQ(deaths, 300000);
}

// findKey is case-sensitive and returns the first of duplicate keys; a miss yields an empty
// string.
TEST(SOCmnStringList, FindsTextsByExactKey) {
  SOCmnStringList texts;
  texts.add("Overload", "en");
  texts.add("Ueberlast", "de");
  texts.add("Overload again", "en");
  EXPECT_EQ(texts.findKey("en"), "Overload");
  EXPECT_EQ(texts.findKey("EN"), "");
  EXPECT_EQ(texts.findIf([](const SOCmnString& s) { return s.find("last") >= 0; }), "Ueberlast");
}

}  // namespace
