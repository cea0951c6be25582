#include "core/runtime.hpp"

#include "core/threads.hpp"

#include <algorithm>

namespace veltrane::core {

namespace {
thread_local bool t_own_thread = false;
}  // namespace

bool on_own_thread() noexcept { return t_own_thread; }

Runtime::Runtime(std::size_t threads, Hooks hooks)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      count_(std::max<std::size_t>(threads, 1)),
      hooks_(std::move(hooks)) {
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
          io_.run();
          break;
        } catch (...) {
        }
      }
      if (hooks_.on_thread_stop) hooks_.on_thread_stop();
    });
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
