#include "core/threads.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace veltrane::core {
namespace {

// Two exchange threads keep up with what one Python process can ask of
// them: they only move bytes and read small answers.
constexpr std::size_t kExchangeThreads = 2;

struct ExchangeThreads {
  // One thread per context: everything tied to a context runs in order on
  // its thread, so a transport needs no lock of its own.
  std::vector<std::unique_ptr<Runtime>> runtimes;
  std::vector<boost::asio::io_context::executor_type> executors;
  std::atomic<std::size_t> next{0};
};

// Never destroyed (see the header).
ExchangeThreads& exchange_threads() {
  static ExchangeThreads* threads = [] {
    auto* t = new ExchangeThreads;
    for (std::size_t i = 0; i < kExchangeThreads; ++i) {
      t->runtimes.push_back(std::make_unique<Runtime>(1));
      t->executors.push_back(t->runtimes.back()->context().get_executor());
    }
    return t;
  }();
  return *threads;
}

std::atomic<const boost::asio::any_io_executor*> g_workers{nullptr};

}  // namespace

boost::asio::io_context::executor_type next_exchange_executor() {
  ExchangeThreads& t = exchange_threads();
  const std::size_t i = t.next.fetch_add(1, std::memory_order_relaxed) % t.executors.size();
  return t.executors[i];
}

boost::asio::any_io_executor worker_executor() {
  static const boost::asio::any_io_executor* workers = [] {
    const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    auto* rt = new Runtime(n);
    auto* ex = new boost::asio::any_io_executor(rt->executor());
    g_workers.store(ex, std::memory_order_release);
    return ex;
  }();
  return *workers;
}

const boost::asio::any_io_executor* running_worker_executor() noexcept {
  return g_workers.load(std::memory_order_acquire);
}

std::size_t exchange_thread_count() noexcept { return kExchangeThreads; }

}  // namespace veltrane::core
