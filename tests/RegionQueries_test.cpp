// The sorting of a lookup's queries into the order of its walks, and the threads it runs on:
// against the standard library's stable sort, on every shape of queries that decides how they
// are sorted, and on any number of threads.
#include "RegionQueries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WorkShares.h"

namespace {

// groupEnd, which no sort looks at, holds each query's place in the input: the order of equal
// queries is seen in it.
std::vector<Wanted> numbered(std::vector<Wanted> queries) {
  for (size_t i = 0; i < queries.size(); ++i) queries[i].groupEnd = static_cast<int64_t>(i);
  return queries;
}

std::vector<Wanted> stablySorted(std::vector<Wanted> queries) {
  std::stable_sort(queries.begin(), queries.end(), wantedBefore);
  return queries;
}

std::string text(const Wanted& w) {
  return "{key " + std::to_string(keyOf(w)) + " flags " + std::to_string(w.tag & 7) + " " +
         std::to_string(w.beg) + "-" + std::to_string(w.end) + " #" + std::to_string(w.groupEnd) +
         "}";
}

template <class Queries>
void expectSame(const std::vector<Wanted>& want, const Queries& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Wanted& w = want[i];
    const Wanted& g = got[i];
    if (w.beg != g.beg || w.end != g.end || w.tag != g.tag || w.groupEnd != g.groupEnd) {
      FAIL() << "at " << i << ": want " << text(w) << ", got " << text(g);
    }
  }
}

WantedList listOf(const std::vector<Wanted>& queries) {
  WantedList list;
  for (const Wanted& w : queries) list.push_back(w);
  return list;
}

Wanted query(uint32_t key, int64_t beg, int64_t end, uint32_t flags = 0) {
  return Wanted{beg, end, 0, key << 3 | flags};
}

// The shapes that take the sort down its different ways: keys and starts that fit beside the
// places in a word or not, runs of one key and start told apart by their ends and then by
// nothing, input already in order, and sizes around the insertion sort's and the threads'.
struct Shape {
  const char* name;
  std::vector<Wanted> queries;
};

std::vector<Shape> shapes() {
  std::vector<Shape> list;
  std::mt19937_64 random(17);
  auto many = [&](size_t n, uint32_t keys, int64_t lo, uint64_t span, int ends, bool flags) {
    std::vector<Wanted> q;
    for (size_t i = 0; i < n; ++i) {
      const int64_t beg = lo + static_cast<int64_t>(random() % span);
      const int64_t end = ends > 0 ? beg + static_cast<int64_t>(random() % ends) : beg;
      q.push_back(query(static_cast<uint32_t>(random() % keys) + 1, beg, end,
                        flags ? static_cast<uint32_t>(random() % 2) * kRange |
                                    static_cast<uint32_t>(random() % 2) * kPlain
                              : 0));
    }
    return q;
  };
  list.push_back({"none", {}});
  list.push_back({"one", {query(1, 5, 5)}});
  list.push_back({"two out of order", {query(2, 1, 1), query(1, 9, 9)}});
  list.push_back({"a few", many(33, 3, 1, 50, 3, true)});
  list.push_back({"shuffled positions", many(5000, 4, 1, 250000000, 0, false)});
  list.push_back({"shuffled, beyond one thread", many(70000, 25, 1, 250000000, 0, false)});
  list.push_back({"one start, many ends and forms", many(3000, 1, 77, 1, 40, true)});
  list.push_back({"few starts, equal ones", many(40000, 2, 1000, 20, 3, true)});
  list.push_back({"keys 0 and the largest", [&] {
                    std::vector<Wanted> q = many(2000, 3, 1, 1000, 2, true);
                    for (size_t i = 0; i < q.size(); i += 3) q[i].tag = (i % 2 ? kMaxKey : 0) << 3;
                    return q;
                  }()});
  // Starts across all 64 bits: no word holds them, and the comparison sort takes over.
  list.push_back({"starts of every size", [&] {
                    std::vector<Wanted> q = many(20000, 3, 0, 1, 0, true);
                    for (Wanted& w : q) {
                      w.beg = static_cast<int64_t>(random());
                      w.end = w.beg;
                    }
                    q[0].beg = q[0].end = INT64_MIN;
                    q[1].beg = q[1].end = INT64_MAX;
                    return q;
                  }()});
  list.push_back({"negative and positive starts", many(20000, 2, -1000000, 2000000, 5, false)});
  list.push_back({"in order already", stablySorted(many(30000, 3, 1, 1000000, 2, true))});
  std::vector<Wanted> reversed = stablySorted(many(30000, 3, 1, 1000000, 2, false));
  std::reverse(reversed.begin(), reversed.end());
  list.push_back({"in reverse order", reversed});
  for (Shape& s : list) s.queries = numbered(s.queries);
  return list;
}

TEST(RegionQueriesTest, SortsAsAStableSortDoesOnAnyNumberOfThreads) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::vector<Wanted> want = stablySorted(shape.queries);
    std::vector<Wanted> vector = shape.queries;
    sortStably(vector, 0, vector.size());
    expectSame(want, vector);
    for (int threads : {0, 1, 2, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      WantedList list = listOf(shape.queries);
      sortWanted(list, threads);
      expectSame(want, list);
    }
  }
}

// A stretch is sorted by itself: the queries around it stay where they are.
TEST(RegionQueriesTest, SortsAStretchAndNothingElse) {
  const std::vector<Wanted> all = shapes()[5].queries;
  for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{
           {0, 10}, {7, 40}, {100, 5000}, {4095, 4097 + 9000}, {all.size() - 300, all.size()}}) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    std::vector<Wanted> want = all;
    std::stable_sort(want.begin() + static_cast<long>(from), want.begin() + static_cast<long>(to),
                     wantedBefore);
    std::vector<Wanted> vector = all;
    sortStably(vector, from, to);
    expectSame(want, vector);
    WantedList list = listOf(all);
    sortStably(list, from, to);
    expectSame(want, list);
  }
}

// More queries than a stable sort takes are sorted in place: in order, the same queries, and
// the same order on any number of threads.
TEST(RegionQueriesTest, ManyQueriesAreSortedInPlaceTheSameOnAnyNumberOfThreads) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::vector<Wanted> want = stablySorted(shape.queries);
    WantedList first;
    for (int threads : {0, 2, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      WantedList list = listOf(shape.queries);
      sortWanted(list, threads, 0);
      ASSERT_EQ(want.size(), list.size());
      std::multiset<int64_t> places;
      for (size_t i = 0; i < list.size(); ++i) {
        // Equal to the stable sort's query at i but for the order of equal ones.
        ASSERT_FALSE(wantedBefore(list[i], want[i]) || wantedBefore(want[i], list[i]))
            << "at " << i << ": " << text(list[i]) << " for " << text(want[i]);
        places.insert(list[i].groupEnd);
      }
      ASSERT_EQ(want.size(), places.size());
      ASSERT_TRUE(places.empty() ||
                  (*places.begin() == 0 &&
                   *places.rbegin() == static_cast<int64_t>(want.size()) - 1 &&
                   std::adjacent_find(places.begin(), places.end()) == places.end()));
      if (threads == 0) {
        first = std::move(list);
      } else {
        for (size_t i = 0; i < list.size(); ++i) {
          ASSERT_EQ(first[i].groupEnd, list[i].groupEnd) << "at " << i;
        }
      }
    }
  }
}

// Sorted runs merged in parts: the order of one stable sort of the runs one after another,
// whatever their sizes (empty ones among them) and however many equal queries lie across the
// cuts.
TEST(RegionQueriesTest, MergedRunsAreTheStableSortOfTheRunsInTurn) {
  std::mt19937_64 random(3);
  const struct {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t starts;  // the spread of the starts: small ones make many equal queries
  } cases[] = {
      {"no runs", {}, 1000},
      {"empty runs", {0, 0, 0}, 1000},
      {"one run", {50000}, 1000000},
      {"runs of every size", {0, 20000, 1, 0, 35000, 7, 16384}, 100000000},
      {"equal queries across the cuts", {30000, 30000, 30000, 5}, 3},
      {"all equal", {20000, 20000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Wanted> all;
    std::vector<std::vector<Wanted>> runs;
    for (size_t size : c.sizes) {
      std::vector<Wanted> run;
      for (size_t i = 0; i < size; ++i) {
        const int64_t beg = static_cast<int64_t>(random() % c.starts);
        run.push_back(query(static_cast<uint32_t>(random() % 2), beg, beg + 1,
                            static_cast<uint32_t>(random() % 2) * kRange));
      }
      all.insert(all.end(), run.begin(), run.end());
      runs.push_back(run);
    }
    all = numbered(all);
    for (size_t r = 0, at = 0; r < runs.size(); at += runs[r].size(), ++r) {
      for (size_t i = 0; i < runs[r].size(); ++i) runs[r][i] = all[at + i];
      std::stable_sort(runs[r].begin(), runs[r].end(), wantedBefore);
    }
    const std::vector<Wanted> want = stablySorted(all);
    for (size_t parts : {1, 2, 3, 9}) {
      SCOPED_TRACE("parts " + std::to_string(parts));
      WantedList out = listOf({query(9, 9, 9)});  // what was there goes
      RunMerge merge(runs, parts, &out);
      ASSERT_EQ(parts, merge.parts());
      // Each part by itself, in any order (threads write them at once).
      for (size_t p = parts; p-- > 0;) merge.merge(p);
      expectSame(want, out);
    }
    // The runs are read, not taken.
    for (size_t r = 0, at = 0; r < runs.size(); at += runs[r].size(), ++r) {
      std::vector<Wanted> own(all.begin() + static_cast<long>(at),
                              all.begin() + static_cast<long>(at + runs[r].size()));
      expectSame(stablySorted(own), runs[r]);
    }
  }
}

// Each part runs on one thread at every step, every part of a step before what comes between
// the steps; that can end the work early, and an exception of a part or of it ends the work
// and is thrown to the caller, whose helpers are all waited for.
TEST(RunInStepsTest, PartsKeepTheirThreadsAndStepsFollowOneAnother) {
  constexpr size_t kParts = 5;
  std::vector<std::vector<std::thread::id>> threadOf(3, std::vector<std::thread::id>(kParts));
  std::atomic<int> doneInStep[3] = {0, 0, 0};
  std::vector<int> seenBetween;
  runInSteps(
      kParts, 3,
      [&](size_t k, int step) {
        threadOf[static_cast<size_t>(step)][k] = std::this_thread::get_id();
        doneInStep[step].fetch_add(1);
      },
      [&](int step) {
        seenBetween.push_back(doneInStep[step].load());
        return true;
      });
  EXPECT_EQ((std::vector<int>{5, 5, 5}), seenBetween);
  EXPECT_EQ(std::this_thread::get_id(), threadOf[0][0]);
  std::set<std::thread::id> distinct(threadOf[0].begin(), threadOf[0].end());
  EXPECT_EQ(kParts, distinct.size());
  EXPECT_EQ(threadOf[0], threadOf[1]);
  EXPECT_EQ(threadOf[0], threadOf[2]);

  // Ended early: no part of a later step runs.
  std::atomic<int> parts{0};
  int betweens = 0;
  runInSteps(
      4, 3, [&](size_t, int) { parts.fetch_add(1); },
      [&](int) {
        ++betweens;
        return false;
      });
  EXPECT_EQ(4, parts.load());
  EXPECT_EQ(1, betweens);

  // A part that fails: its step's others end, nothing comes between, the failure is thrown.
  for (size_t failing : {size_t{0}, size_t{3}}) {
    std::atomic<int> ran{0};
    bool between = false;
    EXPECT_THROW(runInSteps(
                     4, 2,
                     [&](size_t k, int) {
                       if (k == failing) throw std::runtime_error("part");
                       ran.fetch_add(1);
                     },
                     [&](int) { return between = true; }),
                 std::runtime_error);
    EXPECT_EQ(3, ran.load());
    EXPECT_FALSE(between);
  }
  // What comes between fails: no later step.
  std::atomic<int> ran{0};
  EXPECT_THROW(runInSteps(
                   3, 2, [&](size_t, int) { ran.fetch_add(1); },
                   [&](int) -> bool { throw std::runtime_error("between"); }),
               std::runtime_error);
  EXPECT_EQ(3, ran.load());
}

}  // namespace
