// The function table: names, entry functions, flags and docstrings, in record order.
// Runs with the GIL.
#include "module/function_table.hpp"

#include <array>

#include "module/multi_key.hpp"
#include "module/single_key.hpp"

namespace native::module {

namespace {

// Tells CPython to pass an argument array, a count and a tuple of keyword names, which is the
// parameter list of single_key_entry and multi_key_entry. The flags and those signatures must
// change together, because the cast below hides a mismatch from the compiler.
constexpr int kEntryFlags = METH_FASTCALL | METH_KEYWORDS;

// A method record has one pointer type for every calling convention. CPython casts the pointer
// back according to the record's flags before calling it, so the flags alone carry the real
// signature.
template <class F>
PyCFunction as_cfunction(F* f) noexcept {
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// CPython splits a docstring at the "--" line: the part before it becomes __text_signature__, here
// "(keys, values)", and the rest is __doc__. The split needs the text to start with the function's
// own name. Argument binding does not read this text; it uses kSingleKeyParams.
#define NATIVE_SIG(name) #name "(keys, values)\n--\n\n"

// One name yields the Python name, the "name()" text the entry passes to bind_two_args, and the
// docstring signature, so the three cannot drift apart. A name pasted together by an outer macro
// is complete before #name turns it into a string. The doc argument must be a string literal,
// since it is joined by literal concatenation.
#define NATIVE_SINGLE(name, Policy, V, order, doc)                                           \
  PyMethodDef {                                                                              \
    #name, as_cfunction(&single_key_entry<#name "()", agg::Policy<V>, Order::order>),        \
        kEntryFlags, NATIVE_SIG(name) doc                                                    \
  }

// As NATIVE_SIG, but the first argument is the collection of key columns.
#define NATIVE_MSIG(name) #name "(key_cols, values)\n--\n\n"

// Multi-key counterpart of NATIVE_SINGLE. It leaves out the trailing comma, so direct uses in the
// table write their own, while the wrappers below include it.
#define NATIVE_MULTI(name, Policy, V, order, doc)                                            \
  PyMethodDef {                                                                              \
    #name, as_cfunction(&multi_key_entry<#name "()", agg::Policy<V>, Order::order>),         \
        kEntryFlags, NATIVE_MSIG(name) doc                                                   \
  }
// V selects the C++ value type and t only spells it in the name and docstring, so the caller must
// keep them in agreement. For example, (mean, MeanAgg, double, f64) gives groupby_multi_mean_f64.
#define NATIVE_MULTI_UNORDERED(word, Policy, V, t)                                          \
  NATIVE_MULTI(groupby_multi_##word##_##t, Policy, V, kUnordered,                            \
               "Multi-column groupby " #word " for " #t " values."),
// Takes just a word and a policy, the two arguments NATIVE_FOR_EACH_AGG supplies, so value type
// and order are fixed in the body.
#define NATIVE_MULTI_SORTED(word, Policy)                                                    \
  NATIVE_MULTI(groupby_multi_##word##_f64_sorted, Policy, double, kByKey,                    \
               "Multi-column groupby " #word " for f64 values (sorted by key tuple)."),
// The i64 in the name is the type of the values read; the type returned is the policy's Out.
#define NATIVE_MULTI_SORTED_I64(word, Policy)                                                \
  NATIVE_MULTI(groupby_multi_##word##_i64_sorted, Policy, std::int64_t, kByKey,              \
               "Multi-column groupby " #word " for i64 values (sorted by key tuple)."),

// Adds two records, u32 before u64, differing in the width of the row index kept per group. The
// FirstSeen policy refuses a u32 call with more than 2^32 - 1 rows instead of widening the index.
// The empty doc leaves only the signature line.
#define NATIVE_MULTI_FIRSTSEEN(word, Policy, V, t)                                          \
  NATIVE_MULTI(groupby_multi_##word##_##t##_firstseen_u32, Policy, V, kFirstSeenU32, ""),    \
      NATIVE_MULTI(groupby_multi_##word##_##t##_firstseen_u64, Policy, V, kFirstSeenU64, ""),
// Fixes the type and its spelling together, cutting four parameters down to the two
// NATIVE_FOR_EACH_AGG passes.
#define NATIVE_MULTI_FIRSTSEEN_F64(word, Policy) NATIVE_MULTI_FIRSTSEEN(word, Policy, double, f64)
#define NATIVE_MULTI_FIRSTSEEN_I64(word, Policy) \
  NATIVE_MULTI_FIRSTSEEN(word, Policy, std::int64_t, i64)

// The word sum, for example, becomes groupby_sum_f64_sorted.
#define NATIVE_SORTED(word, Policy)                                                          \
  NATIVE_SINGLE(groupby_##word##_f64_sorted, Policy, double, kByKey, ""),
#define NATIVE_SORTED_I64(word, Policy)                                                      \
  NATIVE_SINGLE(groupby_##word##_i64_sorted, Policy, std::int64_t, kByKey, ""),
// The comma between the two records and the one after them let a single use add two array
// elements.
#define NATIVE_FIRSTSEEN(word, Policy)                                                       \
  NATIVE_SINGLE(groupby_##word##_f64_firstseen_u32, Policy, double, kFirstSeenU32, ""),      \
      NATIVE_SINGLE(groupby_##word##_f64_firstseen_u64, Policy, double, kFirstSeenU64, ""),
#define NATIVE_FIRSTSEEN_I64(word, Policy)                                                   \
  NATIVE_SINGLE(groupby_##word##_i64_firstseen_u32, Policy, std::int64_t, kFirstSeenU32, ""), \
      NATIVE_SINGLE(groupby_##word##_i64_firstseen_u64, Policy, std::int64_t, kFirstSeenU64, ""),

// The function objects keep pointers to these records, so the array needs static storage, and it
// is not const because PyCMethod_New takes a mutable pointer. There is no null record at the end:
// the table is walked by its length and cannot serve as a module definition's method list. An
// aggregation added to NATIVE_FOR_EACH_AGG extends the sorted and first-seen blocks by itself, but
// the unordered blocks are written out by hand.
PyMethodDef method_table[] = {
    // Unordered: sum, mean, min, max over f64, then over i64, then the two counts.
    NATIVE_SINGLE(groupby_sum_f64, SumAgg, double, kUnordered,
                  "Computes parallel groupby sum for f64 values.\n\n"
                  "Releases the GIL during computation for true parallelism."),
    NATIVE_SINGLE(groupby_mean_f64, MeanAgg, double, kUnordered,
                  "Computes parallel groupby mean for f64 values. Returns NaN for all-NaN groups."),
    NATIVE_SINGLE(groupby_min_f64, MinAgg, double, kUnordered,
                  "Computes parallel groupby min for f64 values. Returns NaN for all-NaN groups."),
    NATIVE_SINGLE(groupby_max_f64, MaxAgg, double, kUnordered,
                  "Computes parallel groupby max for f64 values. Returns NaN for all-NaN groups."),
    NATIVE_SINGLE(groupby_sum_i64, SumAgg, std::int64_t, kUnordered,
                  "Computes parallel groupby sum for i64 values. "
                  "Returns f64 to match Pandas overflow behavior."),
    NATIVE_SINGLE(groupby_mean_i64, MeanAgg, std::int64_t, kUnordered,
                  "Computes parallel groupby mean for i64 values."),
    NATIVE_SINGLE(groupby_min_i64, MinAgg, std::int64_t, kUnordered,
                  "Computes parallel groupby min for i64 values."),
    NATIVE_SINGLE(groupby_max_i64, MaxAgg, std::int64_t, kUnordered,
                  "Computes parallel groupby max for i64 values."),
    NATIVE_SINGLE(groupby_count_f64, CountAgg, double, kUnordered,
                  "Computes parallel groupby count for f64 values. Counts non-NaN values."),
    NATIVE_SINGLE(groupby_count_i64, CountAgg, std::int64_t, kUnordered,
                  "Computes parallel groupby count for i64 values."),
    // Key-sorted: every aggregation over f64, then over i64.
    NATIVE_FOR_EACH_AGG(NATIVE_SORTED) NATIVE_FOR_EACH_AGG(NATIVE_SORTED_I64)
    // First-seen: every aggregation over f64, then over i64, u32 before u64.
    NATIVE_FOR_EACH_AGG(NATIVE_FIRSTSEEN) NATIVE_FOR_EACH_AGG(NATIVE_FIRSTSEEN_I64)
    // Multi-key unordered: the same block order as the single-key one.
    NATIVE_MULTI(groupby_multi_sum_f64, SumAgg, double, kUnordered,
                 "Multi-column groupby sum for f64 values.\n"
                 "Returns (keys_cols, values_1d) where keys_cols is a list of n_keys 1D arrays\n"
                 "(each length n_groups). Older extensions returned a single 2D array."),
    NATIVE_MULTI_UNORDERED(mean, MeanAgg, double, f64)
    NATIVE_MULTI_UNORDERED(min, MinAgg, double, f64)
    NATIVE_MULTI_UNORDERED(max, MaxAgg, double, f64)
    NATIVE_MULTI_UNORDERED(sum, SumAgg, std::int64_t, i64)
    NATIVE_MULTI_UNORDERED(mean, MeanAgg, std::int64_t, i64)
    NATIVE_MULTI_UNORDERED(min, MinAgg, std::int64_t, i64)
    NATIVE_MULTI_UNORDERED(max, MaxAgg, std::int64_t, i64)
    NATIVE_MULTI_UNORDERED(count, CountAgg, double, f64)
    NATIVE_MULTI_UNORDERED(count, CountAgg, std::int64_t, i64)
    // Multi-key key-sorted: every aggregation over f64, then over i64.
    NATIVE_FOR_EACH_AGG(NATIVE_MULTI_SORTED) NATIVE_FOR_EACH_AGG(NATIVE_MULTI_SORTED_I64)
    // Multi-key first-seen: every aggregation over f64, then over i64, u32 before u64.
    NATIVE_FOR_EACH_AGG(NATIVE_MULTI_FIRSTSEEN_F64) NATIVE_FOR_EACH_AGG(NATIVE_MULTI_FIRSTSEEN_I64)
    {"get_fallback_threshold", as_cfunction(&get_fallback_threshold), METH_NOARGS,
     "get_fallback_threshold()\n--\n\n"
     "Returns the minimum number of rows at which the accelerated path is used."},
    {"get_thread_count", as_cfunction(&get_thread_count), METH_NOARGS,
     "get_thread_count()\n--\n\nReturns the number of threads in the worker pool."},
};

#undef NATIVE_MULTI_FIRSTSEEN_I64
#undef NATIVE_MULTI_FIRSTSEEN_F64
#undef NATIVE_MULTI_FIRSTSEEN
#undef NATIVE_MULTI_SORTED_I64
#undef NATIVE_MULTI_SORTED
#undef NATIVE_MULTI_UNORDERED
#undef NATIVE_MULTI
#undef NATIVE_MSIG
#undef NATIVE_FIRSTSEEN_I64
#undef NATIVE_FIRSTSEEN
#undef NATIVE_SORTED_I64
#undef NATIVE_SORTED
#undef NATIVE_SINGLE
#undef NATIVE_SIG

}  // namespace

// The span takes its length from the array type, so a new record needs no count updated.
std::span<PyMethodDef> method_defs() noexcept { return method_table; }

}  // namespace native::module
