// Every text the module shows a Python caller or writes to stderr, each written once.
// Tests compare against these exact strings. No Python here.
#pragma once

namespace native::msg {

// Argument binding (the full function name, e.g. "groupby_sum_f64()", is the first field).
inline constexpr const char* kTooManyPositional = "{} takes {} positional arguments but {} {} given";
inline constexpr const char* kUnexpectedKeyword = "{} got an unexpected keyword argument '{}'";
inline constexpr const char* kMultipleValues = "{} got multiple values for argument '{}'";
inline constexpr const char* kMissingArguments = "{} missing {} required {} {}: ";
inline constexpr const char* kPositional = "positional";
inline constexpr const char* kArgumentWord = "argument";
inline constexpr const char* kArgumentsWord = "arguments";
inline constexpr const char* kOneName = "'{}'";
inline constexpr const char* kTwoNames = "'{}' and '{}'";

// Array conversion.
inline constexpr const char* kCannotConvert = "'{}' object cannot be converted to '{}'";
inline constexpr const char* kArgumentPrefix = "argument '{}': {}";
inline constexpr const char* kExpectedInt64Array = "PyArray<i64, Ix1>";
inline constexpr const char* kExpectedFloat64Array = "PyArray<f64, Ix1>";

// Checks before any work.
inline constexpr const char* kNotContiguous =
    "Array must be C-contiguous. Use np.ascontiguousarray() first.";
inline constexpr const char* kLengthMismatch =
    "keys and values must have the same length, got {} and {}";
inline constexpr const char* kTooSmall =
    "Dataset too small for acceleration (got {}, need at least {}), use pandas directly";

// Multi-key argument checks.
inline constexpr const char* kStrKeyCols = "a str cannot be taken as a sequence of key columns";
inline constexpr const char* kSequenceTypeName = "Sequence";
inline constexpr const char* kNoTypeName = "<failed to extract type name>";
inline constexpr const char* kNoKeyColumns = "At least one key column is required";
inline constexpr const char* kTooManyKeyColumns = "Too many key columns (got {}, max {})";
inline constexpr const char* kKeyColumnLengthMismatch =
    "Key column {} length {} != values length {}";

// The one refusal inside the computation (raised as ValueError).
inline constexpr const char* kIdx32Limit = "idx32 kernel requires n_rows <= u32::MAX";

// Conditions the caller or the machine can cause, raised as Python exceptions.
inline constexpr const char* kSubinterpreter =
    "_native does not support loading in sub-interpreters";
inline constexpr const char* kNoExceptionSet = "attempted to fetch exception but none was set";
inline constexpr const char* kNumpyApi = "Failed to access NumPy array API capsule";
inline constexpr const char* kBorrowApi = "Interal borrow checking API error";
inline constexpr const char* kBorrowCode = "Unexpected return code {} from borrow checking API";
inline constexpr const char* kBorrowedMutably =
    "argument '{}': array is mutably borrowed elsewhere and cannot be read";
inline constexpr const char* kOutOfMemory = "memory allocation of {} bytes failed";
inline constexpr const char* kMemoryFailed = "memory allocation failed";
inline constexpr const char* kPoolStart = "worker pool could not be started: {}";
inline constexpr const char* kAllAppend = "could not append __name__ to __all__";

// Names a Python caller can see.
inline constexpr const char* kResultCapsuleName = "_native.result_buffer";

// Internal fault reports of the entry functions (a bug, never the input).
inline constexpr const char* kFaultUnexpectedException = "unexpected C++ exception: {}";
inline constexpr const char* kFaultBorrowRelease =
    "borrow registry answered a release outside its codes";

// Internal fault reports of the computation (a bug, never the input).
inline constexpr const char* kFaultKeyWidth = "group key width differs from the result's";
inline constexpr const char* kFaultGroupLengths =
    "result: key columns, values, first rows or permutation disagree in length";
inline constexpr const char* kFaultKeyCount = "key column count outside 1..10";
inline constexpr const char* kFaultColumnLength = "a key column and the values differ in length";

}  // namespace native::msg
