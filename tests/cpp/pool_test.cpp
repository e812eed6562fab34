// The worker pool's configuration and start-up check: thread-count parsing and clamping, and
// the probe that starts the workers' threads on the calling thread, where a failure can still
// be reported instead of ending the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "pool/pool.hpp"

namespace {

using native::pool::configured_thread_count;
using native::pool::parse_positive;
using native::pool::probe_threads;

TEST(ParsePositive, Table) {
  const struct {
    const char* text;
    std::optional<std::size_t> want;
  } table[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"junk", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"3x", std::nullopt},
      {"7", 7},
      {" +12\n", 12},
      {"18446744073709551615", static_cast<std::size_t>(-1)},
      // Too large for 64 bits is still a positive number.
      {"18446744073709551616", static_cast<std::size_t>(-1)},
      {"99999999999999999999999", static_cast<std::size_t>(-1)},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(parse_positive(c.text), c.want);
  }
}

/// Sets (or with nullptr removes) an environment variable for its scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfiguredThreadCount, ClampsAndFallsBack) {
  const std::size_t cpus = native::pool::available_cpus();
  const struct {
    const char* current;
    const char* older;
    std::size_t want;
  } table[] = {
      {"3", "5", 3},
      {"99999999999999999999999", "5", 65535},
      {"65536", nullptr, 65535},
      {"junk", "99999999999999999999999", 65535},
      {"0", "5", 5},
      {nullptr, nullptr, cpus},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.current ? c.current : "(unset)") + " / " +
                 (c.older ? c.older : "(unset)"));
    EnvVar current("GROUPBY_NUM_THREADS", c.current), older("GROUPBY_THREADS", c.older);
    EXPECT_EQ(configured_thread_count(), c.want);
  }
}

TEST(ProbeThreads, StartsThreadsOrSaysWhyNot) {
  constexpr std::size_t kStack = native::pool::kDefaultStackBytes;
  EXPECT_EQ(probe_threads(0, kStack, 0), std::nullopt);
  EXPECT_EQ(probe_threads(8, kStack, 0), std::nullopt);
  EXPECT_EQ(probe_threads(8, kStack, std::size_t{64} << 20), std::nullopt);
  // No thread to start: the stack size does not matter.
  EXPECT_EQ(probe_threads(0, 1, 0), std::nullopt);
  // Below the platform's minimum stack, and more address space than a machine has.
  EXPECT_EQ(probe_threads(2, 1, 0), "pthread_attr_setstacksize has failed: Invalid argument");
  const auto huge = probe_threads(2, std::size_t{1} << 50, 0);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->rfind("pthread_create has failed: ", 0), 0u) << *huge;
  const auto huge_reserve = probe_threads(2, kStack, std::size_t{1} << 50);
  ASSERT_TRUE(huge_reserve.has_value());
  EXPECT_EQ(huge_reserve->rfind("mmap has failed: ", 0), 0u) << *huge_reserve;
}

}  // namespace
