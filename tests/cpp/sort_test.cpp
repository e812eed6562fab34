// Radix-sort permutations: each sort must equal a stable sort of positions by key (which makes
// it a permutation, sorted and stable at once) over a matrix of key generators and lengths;
// a few hand-written examples pin the signed and unsigned orders; and the parallel sorts must
// give identical results on the process pool and on arenas of one and of several workers,
// for lengths on both sides of the point where the chunk length stops being kRecordChunk. The
// sorts of distinct keys, in place and from a source of pairs, must match a comparison sort
// however the keys crowd, each key's payload moving with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sort/radix.hpp"
#include "sort/records.hpp"
#include "workers.hpp"

namespace {

using native::sort::kRecordChunk;
using native::sort::Perm;
using native::sort::radix_sort_perm_by_u32;
using native::sort::radix_sort_perm_by_u64;
using native::sort::radix_sort_perm_by_i64_for_indices;

using U64s = std::vector<std::uint64_t>;

std::vector<std::uint64_t> as_vector(const Perm& p) { return {p.begin(), p.end()}; }

/// The expected permutation: `list` stably sorted by the key each entry names, compared with
/// `less` (signed or unsigned).
template <class K, class Less = std::less<K>>
U64s reference(const std::vector<K>& keys, U64s list, Less less = {}) {
  std::stable_sort(list.begin(), list.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return less(keys[a], keys[b]); });
  return list;
}

U64s iota(std::size_t n) {
  U64s v(n);
  std::iota(v.begin(), v.end(), std::uint64_t{0});
  return v;
}

/// Every position in signed key order: the list sort of the identity.
Perm signed_perm(const std::vector<std::int64_t>& keys) {
  const U64s all = iota(keys.size());
  return radix_sort_perm_by_i64_for_indices(keys, Perm(all.begin(), all.end()));
}

/// Raw 64-bit key generators; each sort narrows or reinterprets them as its key type.
struct Generator {
  const char* name;
  std::function<std::uint64_t(std::mt19937_64&, std::size_t i, std::size_t n)> make;
};

void PrintTo(const Generator& g, std::ostream* os) { *os << g.name; }

const Generator kGenerators[] = {
    {"random full range", [](auto& rng, auto, auto) { return rng(); }},
    {"sixteen values, many ties", [](auto& rng, auto, auto) { return rng() % 16; }},
    {"all equal", [](auto&, auto, auto) { return std::uint64_t{0x5A5A5A5A5A5A5A5A}; }},
    {"descending", [](auto&, auto i, auto n) { return std::uint64_t(n - i); }},
    {"ascending", [](auto&, auto i, auto) { return std::uint64_t(i); }},
    {"only the top byte differs",
     [](auto& rng, auto, auto) { return (rng() % 7) << 56 | 0x00123456789ABCDEull; }},
    {"only the top byte of the low word differs",
     [](auto& rng, auto, auto) { return (rng() % 5) << 24 | 0xABCDEF; }},
    {"sign bit and extremes",
     [](auto& rng, auto, auto) {
       const std::uint64_t picks[] = {0, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                                      0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF, 0x80000000};
       return picks[rng() % 7];
     }},
};

const std::size_t kLengths[] = {0, 1, 2, 3, 255, 256, 257, 1000, 2047, 2048, 5000, 70001};

template <class K>
std::vector<K> make_keys(const Generator& g, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<K> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<K>(g.make(rng, i, n));
  return keys;
}

std::string test_name(const ::testing::TestParamInfo<std::tuple<Generator, std::size_t>>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_" +
                     std::to_string(std::get<1>(info.param));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class RadixMatrix : public ::testing::TestWithParam<std::tuple<Generator, std::size_t>> {
 protected:
  const Generator& gen() const { return std::get<0>(GetParam()); }
  std::size_t n() const { return std::get<1>(GetParam()); }
};

TEST_P(RadixMatrix, U32IsStableSortOfPositions) {
  const auto keys = make_keys<std::uint32_t>(gen(), n(), 1);
  EXPECT_EQ(as_vector(radix_sort_perm_by_u32(keys)), reference(keys, iota(n())));
}

TEST_P(RadixMatrix, U64IsStableSortOfPositions) {
  const auto keys = make_keys<std::uint64_t>(gen(), n(), 2);
  EXPECT_EQ(as_vector(radix_sort_perm_by_u64(keys)), reference(keys, iota(n())));
}

/// The signed sort serves key order from kRadixSortMinLen groups on; no caller passes fewer.
class RadixSignedMatrix : public RadixMatrix {};

TEST_P(RadixSignedMatrix, I64IsStableSortBySignedKey) {
  const auto keys = make_keys<std::int64_t>(gen(), n(), 3);
  EXPECT_EQ(as_vector(signed_perm(keys)), reference(keys, iota(n())));
}

TEST_P(RadixMatrix, IndexListSortReordersTheListStably) {
  // A list that is not the identity: a shuffle, then a prefix with repeats appended, so the
  // list is shorter or longer than a permutation and holds some entries twice.
  const auto keys = make_keys<std::int64_t>(gen(), n(), 4);
  U64s list = iota(n());
  std::shuffle(list.begin(), list.end(), std::mt19937_64(5));
  for (std::size_t i = 0; i < n() / 3; ++i) list.push_back(list[i * 2]);
  list.resize(list.size() - n() / 4);
  EXPECT_EQ(as_vector(radix_sort_perm_by_i64_for_indices(keys, Perm(list.begin(), list.end()))),
            reference(keys, list));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RadixMatrix,
    ::testing::Combine(::testing::ValuesIn(kGenerators), ::testing::ValuesIn(kLengths)),
    test_name);

INSTANTIATE_TEST_SUITE_P(
    Keys, RadixSignedMatrix,
    ::testing::Combine(::testing::ValuesIn(kGenerators),
                       ::testing::Values(native::sort::kRadixSortMinLen, 5000, 70001)),
    test_name);

TEST(RadixExamples, FixedInputsGiveFixedPermutations) {
  const std::vector<std::uint32_t> small_u32 = {3, 1, 3, 1};
  EXPECT_EQ(as_vector(radix_sort_perm_by_u32(small_u32)), (U64s{1, 3, 0, 2}));
  const std::vector<std::uint64_t> small_u64 = {3, 1, 3, 1};
  EXPECT_EQ(as_vector(radix_sort_perm_by_u64(small_u64)), (U64s{1, 3, 0, 2}));

  const std::vector<std::int64_t> list_keys = {10, -20, 10};
  EXPECT_EQ(as_vector(radix_sort_perm_by_i64_for_indices(list_keys, Perm{2, 1, 0})),
            (U64s{1, 2, 0}));
  EXPECT_EQ(as_vector(radix_sort_perm_by_i64_for_indices(list_keys, Perm{1})), (U64s{1}));
  EXPECT_EQ(as_vector(radix_sort_perm_by_i64_for_indices(list_keys, Perm{})), U64s{});

  const std::vector<std::uint32_t> u32 = {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0};
  EXPECT_EQ(as_vector(radix_sort_perm_by_u32(u32)), (U64s{3, 2, 1, 0}));
  const std::vector<std::uint64_t> u64 = {0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
                                          0x7FFFFFFFFFFFFFFF, 0};
  EXPECT_EQ(as_vector(radix_sort_perm_by_u64(u64)), (U64s{3, 2, 0, 1}));

  EXPECT_TRUE(radix_sort_perm_by_u32({}).empty());
  EXPECT_TRUE(radix_sort_perm_by_u64({}).empty());
}

TEST(RadixExamples, SignedOrderPutsTheSmallestKeyFirst) {
  // Five marked keys scattered among 3000 keys of 100: whatever their positions, they come
  // out as INT64_MIN, -1, 0, 5, (the 100s), INT64_MAX.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> keys(3000, 100);
  keys[2999] = kMin;
  keys[0] = kMax;
  keys[1500] = -1;
  keys[7] = 0;
  keys[2048] = 5;
  const auto perm = as_vector(signed_perm(keys));
  ASSERT_EQ(perm.size(), keys.size());
  EXPECT_EQ((U64s{perm[0], perm[1], perm[2], perm[3]}), (U64s{2999, 1500, 7, 2048}));
  EXPECT_EQ(perm.back(), 0u);
  EXPECT_EQ(perm[4], 1u);  // the first of the equal keys keeps its place among them
}

/// Lengths around kRecordChunk·T for each worker count T the tests run the sort on, and lengths
/// that are not a multiple of the chunk length.
std::vector<std::size_t> lengths_around_chunk_change() {
  std::vector<std::size_t> out;
  for (const int t : native::test_workers::kWorkerCounts) {
    const std::size_t edge = kRecordChunk * static_cast<std::size_t>(t);
    for (std::size_t n : {edge - 1, edge, edge + 1, 3 * edge + 7, edge / 2 + 3}) {
      if (n >= 2) out.push_back(n);
    }
  }
  return out;
}

template <class F>
void expect_same_everywhere(F&& sort) {
  const auto on_pool = as_vector(sort());
  native::test_workers::on_one_and_many_workers([&] { EXPECT_EQ(as_vector(sort()), on_pool); });
}

TEST(RadixParallel, SameResultOnOneThreadAndMany) {
  for (std::size_t n : lengths_around_chunk_change()) {
    for (const auto& g : {kGenerators[0], kGenerators[1], kGenerators[7]}) {
      SCOPED_TRACE(std::string(g.name) + ", n = " + std::to_string(n));
      const auto signed_keys = make_keys<std::int64_t>(g, n, n);
      const auto reference_perm = reference(signed_keys, iota(n));
      expect_same_everywhere([&] { return signed_perm(signed_keys); });
      EXPECT_EQ(as_vector(signed_perm(signed_keys)), reference_perm);

      const auto keys = make_keys<std::int64_t>(g, n, n + 1);
      U64s list = iota(n);
      std::shuffle(list.begin(), list.end(), std::mt19937_64(n));
      expect_same_everywhere([&] {
        return radix_sort_perm_by_i64_for_indices(keys, Perm(list.begin(), list.end()));
      });
    }
  }
}

// ------------------------------------------------------------------------------------------
// Distinct keys sorted in place on the calling thread

TEST(DistinctKeys, SortedLikeAComparisonSortWhateverTheSpread) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::mt19937_64 rng(42);
  struct Case {
    const char* name;
    std::size_t n;
    std::function<std::uint64_t(std::size_t)> key;
  };
  const Case cases[] = {
      {"none", 0, [](std::size_t i) { return i; }},
      {"one", 1, [](std::size_t) { return kTop; }},
      {"insertion sized", 24, [&](std::size_t) { return rng(); }},
      {"just past insertion", 25, [&](std::size_t) { return rng(); }},
      {"spread", 100'000, [&](std::size_t) { return rng(); }},
      {"consecutive, descending", 5'000, [](std::size_t i) { return 5'000 - i; }},
      // Two clusters at the ends of the range: the first pass splits nothing apart within a
      // cluster and later passes must.
      {"two far clusters", 20'000, [](std::size_t i) { return i % 2 ? kTop - i * 3 : i * 7; }},
      // Powers-of-two spacing: every pass leaves one crowded piece behind.
      {"doubling", 64, [](std::size_t i) { return i == 0 ? 0 : std::uint64_t{1} << (i - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key with its payload, as partitioned rows carry them.
    struct Rec {
      std::uint64_t word;
      std::uint64_t value;
    };
    std::vector<Rec> recs(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::uint64_t k = c.key(i);
      recs[i] = {k, ~k};
    }
    U64s want(c.n);
    for (std::size_t i = 0; i < c.n; ++i) want[i] = recs[i].word;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(std::adjacent_find(want.begin(), want.end()), want.end());
    // In place, and written from the pairs as a source hands them over.
    std::vector<Rec> into(c.n);
    native::sort::sort_distinct_into(
        [&](auto&& f) {
          for (const Rec& r : recs) f(r.word, r.value);
        },
        std::span<Rec>(into));
    native::sort::sort_distinct_keys(std::span<Rec>(recs));
    for (const std::vector<Rec>* got : {&recs, &into}) {
      for (std::size_t i = 0; i < c.n; ++i) {
        ASSERT_EQ((*got)[i].word, want[i]) << "at " << i;
        ASSERT_EQ((*got)[i].value, ~want[i]) << "at " << i;
      }
    }
  }
}

}  // namespace
