#include "core/room.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/caller_multi.hpp"
#include "core/connection_shelf.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {
std::atomic<std::uint64_t> g_mark{1};

// On the room thread: closes what waits idle; the mark after it.
std::uint64_t make_room_here() noexcept {
  close_idle_connections_here();
  close_idle_caller_multis();
  return room_mark();
}
}  // namespace

std::uint64_t room_mark() noexcept { return g_mark.load(std::memory_order_acquire); }
void room_freed() noexcept { g_mark.fetch_add(1, std::memory_order_acq_rel); }

bool request_room(asio::io_context::executor_type back, RoomAnswer& then) noexcept {
  std::shared_ptr<RoomAnswer> answer;
  try {
    const std::optional<asio::io_context::executor_type> room = room_executor();
    if (!room) return false;
    answer = std::make_shared<RoomAnswer>(std::move(then));  // `then` is moved only once this is allocated
    queue_on_exchange(*room, [back, answer] {
      const std::uint64_t mark = make_room_here();
      if (back.running_in_this_thread()) return (*answer)(mark);
      try {
        post_to_exchange(back, [answer, mark] { (*answer)(mark); });
      } catch (...) {
        (*answer)(mark);  // no memory to go back: answered here, under the handle's own lock
      }
    });
    return true;
  } catch (...) {
    if (!answer) return false;
    if (answer.use_count() > 1) return true;  // queued all the same: it will be answered
    then = std::move(*answer);
    return false;
  }
}

std::uint64_t wait_for_room() noexcept {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::uint64_t> mark;
  };
  try {
    const std::optional<asio::io_context::executor_type> room = room_executor();
    if (!room) return room_mark();  // no shelf, so nothing idle to close
    auto answer = std::make_shared<Answer>();
    queue_on_exchange(*room, [answer] {
      const std::uint64_t mark = make_room_here();
      std::lock_guard lock(answer->m);
      answer->mark = mark;
      answer->cv.notify_all();
    });
    std::unique_lock lock(answer->m);
    answer->cv.wait_for(lock, std::chrono::seconds(2), [&] { return answer->mark.has_value(); });
    return answer->mark.value_or(kRoomUntold);
  } catch (...) {
    return 0;
  }
}

}  // namespace veltrane::core
