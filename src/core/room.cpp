#include "core/room.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/caller_multi.hpp"
#include "core/connection_shelf.hpp"
#include "core/fork_lock.hpp"
#include "core/room_mark.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {
// One request for room, answered once, by the room thread once it has
// closed what waits idle: in its own pass, or in the first close task that
// runs there before it (answer_early).
struct Request {
  std::move_only_function<void(std::uint64_t)> answer;  // runs on the room thread
};

// The requests not answered yet. A forked child starts with none (its
// parent's would be answered by threads it does not have).
struct Pending {
  ForkFreshLock<std::mutex> mutex;
  std::vector<std::shared_ptr<Request>> requests;
  std::uint64_t generation = 0;
  std::atomic<std::size_t> count{0};

  void renew() {
    if (generation == fork_generation()) return;
    for (auto& r : requests) new (std::nothrow) std::shared_ptr<Request>(std::move(r));  // left alone
    requests.clear();
    count.store(0, std::memory_order_relaxed);
    generation = fork_generation();
  }
};

Pending& pending() {
  static Pending* p = new Pending;  // never freed: calls may ask during exit
  return *p;
}

// Takes out the requests `due` says are answered now, and answers them
// outside the lock.
template <class Due>
void answer_due(Due due) noexcept {
  Pending& p = pending();
  if (p.count.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<Request>> answering;
  const std::uint64_t mark = room_mark();
  {
    std::lock_guard lock(p.mutex);
    p.renew();
    auto& v = p.requests;
    // Answered in place where no memory is left to list them.
    for (std::size_t i = 0; i < v.size();) {
      if (!due(*v[i], mark)) {
        ++i;
        continue;
      }
      try {
        answering.push_back(std::move(v[i]));
      } catch (...) {
        ++i;  // stays; answered by the room thread's own pass
        continue;
      }
      v[i] = std::move(v.back());
      v.pop_back();
    }
    p.count.store(v.size(), std::memory_order_release);
  }
  for (auto& r : answering) r->answer(mark);
}

// On the room thread: closes what waits idle, then answers every request.
void make_room_here() noexcept {
  close_idle_connections_here();
  close_idle_caller_multis();
  answer_due([](const Request&, std::uint64_t) { return true; });
}

// On the room thread, after each task that closes connections there: when
// room is asked for, makes it now and answers, rather than after every
// close queued before the request.
void answer_early() noexcept {
  if (pending().count.load(std::memory_order_acquire) != 0) make_room_here();
}

// Lists `r` and queues the room thread's pass for it. False when neither
// could be done (no memory): `r` is then not listed.
bool ask(const std::shared_ptr<Request>& r) {
  const std::optional<asio::io_context::executor_type> room = room_executor();
  if (!room) return false;
  // Made first: the hook reads it where no allocation may fail.
  Pending& p = pending();
  after_idle_closes(&answer_early);  // before any request is listed
  {
    std::lock_guard lock(p.mutex);
    p.renew();
    p.requests.push_back(r);
    p.count.store(p.requests.size(), std::memory_order_release);
  }
  try {
    queue_on_exchange(*room, [] { make_room_here(); });
  } catch (...) {
    std::lock_guard lock(p.mutex);
    auto& v = p.requests;
    const auto it = std::find(v.begin(), v.end(), r);
    if (it == v.end()) return true;  // answered meanwhile, early
    v.erase(it);
    p.count.store(v.size(), std::memory_order_release);
    return false;
  }
  return true;
}
}  // namespace

bool request_room(asio::io_context::executor_type back, RoomAnswer& then) noexcept {
  std::shared_ptr<RoomAnswer> answer;
  try {
    answer = std::make_shared<RoomAnswer>(std::move(then));  // `then` is moved only once this is allocated
    auto r = std::make_shared<Request>();
    r->answer = [back, answer](std::uint64_t mark) {
      if (back.running_in_this_thread()) return (*answer)(mark);
      try {
        post_to_exchange(back, [answer, mark] { (*answer)(mark); });
      } catch (...) {
        (*answer)(mark);  // no memory to go back: answered here, under the handle's own lock
      }
    };
    if (ask(r)) return true;
  } catch (...) {
  }
  if (answer && answer.use_count() == 1) then = std::move(*answer);
  return false;
}

}  // namespace veltrane::core
