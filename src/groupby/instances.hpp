// The group-by instances, each compiled once in files the build generates per aggregation, key
// kind and row kind, so that they compile in parallel; others link to them. No Python here.
#pragma once

#include "dispatch/aggs.hpp"
#include "groupby/driver.hpp"

// The core over one-word keys (a key column, packed tuples), for Agg<V> and one row kind.
#define NATIVE_WORD_KEY_INSTANCE(Ext, Agg, V, Row)                                         \
  Ext template std::optional<Grouped<Agg<V>::Out, Row>>                                   \
  group_rows<Agg<V>, Row, keys::ColumnKeys>(const keys::ColumnKeys&, std::span<const V>,   \
                                            const Plan&);                                  \
  Ext template std::optional<Grouped<Agg<V>::Out, Row>>                                   \
  group_rows<Agg<V>, Row, keys::PackedKeys>(const keys::PackedKeys&, std::span<const V>,   \
                                            const Plan&);

// The core over tuples of W columns, for Agg<V> and one row kind.
#define NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, W)                                         \
  Ext template std::optional<Grouped<Agg<V>::Out, Row>>                                   \
  group_rows<Agg<V>, Row, keys::TupleKeys<W>>(const keys::TupleKeys<W>&, std::span<const V>, \
                                              const Plan&);
#define NATIVE_TUPLE_INSTANCES_FOR(Ext, Agg, V, Row)                                       \
  NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 2) NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 3)    \
  NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 4) NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 5)    \
  NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 6) NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 7)    \
  NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 8) NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 9)    \
  NATIVE_TUPLE_INSTANCE(Ext, Agg, V, Row, 10)

// The driver of order O for Agg<V>.
#define NATIVE_DRIVER_INSTANCE(Ext, Agg, V, O)                                   \
  Ext template Result<Groups<Agg<V>::Out>> group_by<Agg<V>, O>(KeyCols,          \
                                                                std::span<const V>);

// One generated file's share: one-word keys with the drivers of the orders that keep their
// row kind, or tuples, for one row kind.
#define NATIVE_WORD_KEYS_NoRow(Ext, Agg, V)              \
  NATIVE_WORD_KEY_INSTANCE(Ext, Agg, V, NoRow)           \
  NATIVE_DRIVER_INSTANCE(Ext, Agg, V, Order::kUnordered) \
  NATIVE_DRIVER_INSTANCE(Ext, Agg, V, Order::kByKey)
#define NATIVE_WORD_KEYS_Row32(Ext, Agg, V)            \
  NATIVE_WORD_KEY_INSTANCE(Ext, Agg, V, std::uint32_t) \
  NATIVE_DRIVER_INSTANCE(Ext, Agg, V, Order::kFirstSeenU32)
#define NATIVE_WORD_KEYS_Row64(Ext, Agg, V)            \
  NATIVE_WORD_KEY_INSTANCE(Ext, Agg, V, std::uint64_t) \
  NATIVE_DRIVER_INSTANCE(Ext, Agg, V, Order::kFirstSeenU64)
#define NATIVE_TUPLES_NoRow(Ext, Agg, V) NATIVE_TUPLE_INSTANCES_FOR(Ext, Agg, V, NoRow)
#define NATIVE_TUPLES_Row64(Ext, Agg, V) NATIVE_TUPLE_INSTANCES_FOR(Ext, Agg, V, std::uint64_t)

/// Both value types; Kind is WORD_KEYS or TUPLES, Row NoRow, Row32 (one-word keys only) or Row64.
#define NATIVE_GROUPBY_INSTANCES(Ext, Kind, Agg, Row) \
  NATIVE_##Kind##_##Row(Ext, Agg, double) NATIVE_##Kind##_##Row(Ext, Agg, std::int64_t)

namespace native::groupby {
#define NATIVE_EXTERN_GROUPBY(word, Agg)                        \
  NATIVE_GROUPBY_INSTANCES(extern, WORD_KEYS, agg::Agg, NoRow) \
  NATIVE_GROUPBY_INSTANCES(extern, WORD_KEYS, agg::Agg, Row32) \
  NATIVE_GROUPBY_INSTANCES(extern, WORD_KEYS, agg::Agg, Row64) \
  NATIVE_GROUPBY_INSTANCES(extern, TUPLES, agg::Agg, NoRow)    \
  NATIVE_GROUPBY_INSTANCES(extern, TUPLES, agg::Agg, Row64)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_GROUPBY)
#undef NATIVE_EXTERN_GROUPBY
}  // namespace native::groupby
