#include "core/runtime.hpp"

#include "core/threads.hpp"

#include <algorithm>

namespace veltrane::core {

namespace {
thread_local bool t_own_thread = false;
}  // namespace

bool on_own_thread() noexcept { return t_own_thread; }

Runtime::Runtime(std::size_t threads, Hooks hooks) : Runtime(threads, std::move(hooks), Idle{}) {}

Runtime::Runtime(std::size_t threads, Hooks hooks, Idle idle)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      count_(std::max<std::size_t>(threads, 1)),
      hooks_(std::move(hooks)),
      idle_(idle) {
  work_.emplace(io_.get_executor());
  threads_.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    threads_.emplace_back([this] {
      t_own_thread = true;
      if (hooks_.on_thread_start) hooks_.on_thread_start();
      // A handler that throws is a broken invariant; keep the worker alive
      // rather than take the process down with it.
      for (;;) {
        try {
          serve();
          break;
        } catch (...) {
        }
      }
      if (hooks_.on_thread_stop) hooks_.on_thread_stop();
    });
  }
}

void Runtime::serve() {
  if (idle_.settle == nullptr || count_ != 1) {
    io_.run();
    return;
  }
  // What is ready runs first; the thread is idle only while it waits in
  // the reactor for the next thing.
  while (!io_.stopped()) {
    if (io_.poll() > 0) continue;
    const bool marked = idle_.settle(idle_.arg);
    io_.run_one();
    if (marked) idle_.wake(idle_.arg);
  }
}

Runtime::~Runtime() { stop_and_join(); }

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::stop_and_join() {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(stop_mutex_);
    if (!stopped_) {
      stopped_ = true;
      work_.reset();
      io_.stop();
    }
    const auto self = std::this_thread::get_id();
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (t.get_id() == self)
        t.detach();  // a worker cannot join itself; it leaves once its handler returns
      else
        to_join.push_back(std::move(t));
    }
  }
  for (auto& t : to_join) t.join();
}

}  // namespace veltrane::core
