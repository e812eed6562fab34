// The benchmark's floor: one read of every 8-byte word of a call's input columns on a given
// number of threads, the least any group-by of those columns costs on this machine. Compiled by
// bench/common.py into a small library of its own and called through ctypes (which releases
// the GIL); it is no part of the module. No Python here.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// OR does no arithmetic to wait on, and four accumulators keep the loads independent, so the
// loop runs at the speed of memory.
std::uint64_t or_words(const std::uint64_t* p, std::size_t n) {
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 |= p[i];
    a1 |= p[i + 1];
    a2 |= p[i + 2];
    a3 |= p[i + 3];
  }
  for (; i < n; ++i) a0 |= p[i];
  return a0 | a1 | a2 | a3;
}

struct Job {
  const std::uint64_t* const* cols = nullptr;
  std::size_t n_cols = 0;
  std::size_t n_rows = 0;
  std::size_t n_tasks = 0;
};

// Threads kept between reads, so a read pays no thread start. The calling thread is one of
// them. Each task reads one contiguous run of rows of every column, as the group-by kernels
// do; tasks are taken from a shared counter, so a thread slowed by other load reads less.
class Reader {
 public:
  explicit Reader(unsigned n_threads) {
    try {
      for (unsigned t = 1; t < n_threads; ++t) workers_.emplace_back([this] { serve(); });
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Reader() { stop(); }

  std::uint64_t read(const Job& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      next_task_.store(0);
      acc_.store(0);
      busy_ = workers_.size();
      ++round_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    return acc_.load();
  }

 private:
  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      work();
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
  }

  void work() {
    std::uint64_t acc = 0;
    for (std::size_t t; (t = next_task_.fetch_add(1)) < job_.n_tasks;) {
      const std::size_t lo = job_.n_rows * t / job_.n_tasks;
      const std::size_t hi = job_.n_rows * (t + 1) / job_.n_tasks;
      for (std::size_t c = 0; c < job_.n_cols; ++c) acc |= or_words(job_.cols[c] + lo, hi - lo);
    }
    acc_.fetch_or(acc);
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job job_;
  std::uint64_t round_ = 0;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::atomic<std::size_t> next_task_{0};
  std::atomic<std::uint64_t> acc_{0};
};

}  // namespace

extern "C" {

/// A reader on `n_threads` threads, or null when they cannot be started.
void* floor_open(unsigned n_threads) {
  try {
    return new Reader(n_threads);
  } catch (...) {
    return nullptr;
  }
}

/// OR of every word of `n_cols` columns of `n_rows` 8-byte words, read in `n_tasks` runs.
std::uint64_t floor_read(void* reader, const std::uint64_t* const* cols, std::size_t n_cols,
                         std::size_t n_rows, std::size_t n_tasks) {
  return static_cast<Reader*>(reader)->read(Job{cols, n_cols, n_rows, n_tasks});
}

void floor_close(void* reader) { delete static_cast<Reader*>(reader); }

}  // extern "C"
