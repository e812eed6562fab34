// The one group-by call, for one key column and for tuples of 2..10: the row limit of 32-bit
// first rows, zero rows, the call's plan (route.hpp: which key form, range and route), group
// as it says, re-planning where it says so, order, decode. One instance per aggregation,
// value type and order.
//
// Unordered groups come out in an order that varies from call to call; key and first-seen
// order do not. Float sums and means may vary in their last bits; everything else is exact.
// Runs without the GIL.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "agg/agg.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
#include "dispatch/width.hpp"
#include "groupby/groupby.hpp"
#include "groupby/order.hpp"
#include "keys/encode.hpp"
#include "keys/tuple.hpp"

namespace native::groupby {

using keys::KeyCols;

/// The order a call leaves its groups in.
enum class Order { kUnordered, kByKey, kFirstSeenU32, kFirstSeenU64 };

template <Order O>
inline constexpr bool kFirstSeen = O == Order::kFirstSeenU32 || O == Order::kFirstSeenU64;

/// The first rows one-word keys keep in order O: 32-bit where the row limit allows, as a key
/// travels with its first row through the scatter and dense tables (10 to 27% faster on 10M rows).
template <Order O>
using WordRowOf = std::conditional_t<
    O == Order::kFirstSeenU32, std::uint32_t,
    std::conditional_t<O == Order::kFirstSeenU64, std::uint64_t, NoRow>>;

/// The first rows unpacked tuples keep in order O: 64-bit in both first-seen orders, as a tuple
/// travels as its 64-bit row index and 32-bit first rows would not shrink its map entry.
template <Order O>
using TupleRowOf = std::conditional_t<kFirstSeen<O>, std::uint64_t, NoRow>;

/// Groups `values` by the rows of `key_cols` (1..10 columns, each as long as `values`; the
/// entry checks both) and aggregates them per group, in order O. The one refusal: more rows
/// than 32-bit first rows can name, for Order::kFirstSeenU32.
template <agg::Aggregation Agg, Order O>
Result<Groups<typename Agg::Out>> group_by(KeyCols key_cols,
                                           std::span<const typename Agg::Value> values) {
  const std::size_t n_rows = values.size(), n_cols = key_cols.size();
  NATIVE_CHECK(n_cols >= 1 && n_cols <= keys::kMaxKeyColumns, msg::kFaultKeyCount);
  for (const auto& col : key_cols) NATIVE_CHECK(col.size() == n_rows, msg::kFaultColumnLength);
  if constexpr (O == Order::kFirstSeenU32) {
    if (n_rows > std::numeric_limits<std::uint32_t>::max()) return KernelError{msg::kIdx32Limit};
  }
  if (n_rows == 0) {
    Groups<typename Agg::Out> none;
    none.resize(0, n_cols);
    return none;
  }
  const auto ordered = [](auto&& g) {
    if constexpr (O == Order::kByKey) order_by_key(g);
    if constexpr (kFirstSeen<O>) order_by_first_row(g);
    return without_rows(std::move(g));
  };
  // Nothing when a group is the word rows outside the packing's ranges read as (a caller
  // rewrote keys during the call): the tuples then group as they stand, as unpacked ones do.
  const auto decoded = [&](const keys::PackedKeys& packed,
                           auto&& grouped) -> std::optional<Groups<typename Agg::Out>> {
    auto g = ordered(std::move(grouped));
    if (!keys::decode_columns(packed, g.keys)) return std::nullopt;
    return g;
  };
  constexpr bool kKeyOrder = O == Order::kByKey;
  CallSamples samples(key_cols);
  CallPlan call = plan_call<Agg, WordRowOf<O>>(key_cols, n_rows, kKeyOrder, samples, Stage::kFirst);
  // A route on a guessed range that gives up re-plans on the full ranges; packed words that
  // do not decode group as tuples. Each stage comes at most once, in that order.
  for (;;) {
    Stage next = Stage::kTuples;
    switch (call.form) {
      case KeyForm::kColumn:
        return ordered(std::move(*group_rows<Agg, WordRowOf<O>>(call.column, values, call.plan)));
      case KeyForm::kColumnOnGuess:
        if (auto g = group_rows<Agg, WordRowOf<O>>(call.column, values, call.plan)) {
          return ordered(std::move(*g));
        }
        next = Stage::kFullRange;
        break;
      case KeyForm::kPacked:
        if (auto d = decoded(*call.packed, std::move(*group_rows<Agg, WordRowOf<O>>(
                                               *call.packed, values, call.plan)))) {
          return std::move(*d);
        }
        break;
      case KeyForm::kPackedOnGuess:
      case KeyForm::kPackedFitted:
        if (auto g = group_rows<Agg, WordRowOf<O>>(keys::CheckedPackedKeys{*call.packed}, values,
                                                   call.plan)) {
          if (auto d = decoded(*call.packed, std::move(*g))) return std::move(*d);
        } else {
          next = Stage::kFullRange;
        }
        break;
      case KeyForm::kTuples:
        return with_width<2, static_cast<int>(keys::kMaxKeyColumns)>(
            static_cast<int>(n_cols), [&]<int W>() {
              return ordered(std::move(*group_rows<Agg, TupleRowOf<O>>(
                  keys::TupleKeys<W>(key_cols), values, call.plan)));
            });
    }
    call = plan_call<Agg, WordRowOf<O>>(key_cols, n_rows, kKeyOrder, samples, next);
  }
}

}  // namespace native::groupby
