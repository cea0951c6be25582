// What the native benches share: interleaved timing (the machine is shared,
// so contenders take turns, each keeps its median batch, and time is the
// thread's CPU time: waiting for a core that other work holds is not
// counted), a SIMD parser's parse of the same bytes to compare with, the
// goal line, and the page faults of values freed on another thread.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace bench {

struct Contender {
  std::string name;
  std::function<void()> run;
  double us = 0;  // median CPU time per call
};

// Seconds of CPU time of the calling thread.
inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs every contender `rounds` times per batch, in turns, `batches` times
// (after one warm-up call each), and keeps each one's median batch.
inline void race(std::vector<Contender>& cs, int batches, int rounds) {
  for (Contender& c : cs) c.run();
  std::vector<std::vector<double>> times(cs.size());
  for (int b = 0; b < batches; ++b) {
    for (std::size_t i = 0; i < cs.size(); ++i) {
      const double t0 = thread_seconds();
      for (int r = 0; r < rounds; ++r) cs[i].run();
      times[i].push_back((thread_seconds() - t0) / rounds * 1e6);
    }
  }
  for (std::size_t i = 0; i < cs.size(); ++i) {
    auto& t = times[i];
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    cs[i].us = t[t.size() / 2];
  }
}

// simdjson's DOM parse of the body, as its own benchmarks run it: one parser
// reused, the padded copy made once outside the timing. UTF-8 validation
// and every value's parse are part of it.
class SimdParse {
 public:
  explicit SimdParse(std::string_view body) : padded_(body.data(), body.size()) {}
  bool operator()() {
    auto doc = parser_.parse(padded_);
    return doc.error() == simdjson::SUCCESS;
  }
  static std::string implementation() {
    return std::string(simdjson::get_active_implementation()->name());
  }

 private:
  simdjson::dom::parser parser_;
  simdjson::padded_string padded_;
};

inline void print_row(const char* label, double us, std::size_t bytes) {
  std::printf("  %-44s %9.1f us  %6.0f MB/s\n", label, us, static_cast<double>(bytes) / us);
}

// "goal: within 2x of simdjson: met (1.6x)".
inline void goal_line(const char* what, double ours, double simd) {
  const double ratio = ours / simd;
  std::printf("  goal: %s within 2x of simdjson: %s (%.2fx)\n", what, ratio <= 2.0 ? "met" : "not met",
              ratio);
}

// Page faults of the process (minor and major) so far.
inline long page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// Makes `rounds` values with `make` on this thread and frees them on
// another, as answers are decoded where they land and dropped where Python
// lets go of them. Returns the page faults per call.
template <class Make>
double faults_freed_elsewhere(int rounds, Make&& make) {
  using V = decltype(make());
  std::mutex m;
  std::condition_variable cv;
  std::deque<V> queue;
  bool done = false;
  std::thread freer([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      while (!queue.empty()) {
        V v = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        { V gone = std::move(v); }
        lock.lock();
      }
      if (done) return;
    }
  });
  const long before = page_faults();
  for (int i = 0; i < rounds; ++i) {
    V v = make();
    {
      std::lock_guard lock(m);
      queue.push_back(std::move(v));
    }
    cv.notify_one();
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  freer.join();
  return static_cast<double>(page_faults() - before) / rounds;
}

}  // namespace bench
