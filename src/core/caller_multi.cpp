#include "core/caller_multi.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/connection_shelf.hpp"
#include "core/curl_memory.hpp"
#include "core/curl_multi.hpp"
#include "core/fork_lock.hpp"
#include "core/lookup.hpp"
#include "core/room_mark.hpp"
#include "core/socket_watch.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace {

// The longest a blocking call sleeps in libcurl's poll without a step: its
// time-out and libcurl's timers wake it sooner; this bounds a call that has
// no time-out should libcurl's timers say nothing.
constexpr int kLongestWait = 5000;

// Handles kept idle between calls: enough for a few threads calling in
// turn; a burst beyond them makes and closes its own.
constexpr std::size_t kIdleKept = 2;

// Handles in use at once, at most: each costs its wake-up pair of
// descriptors, so a blocking call beyond them goes by its exchange thread's
// handle, which costs no descriptor of its own (one more thread crossing
// there and one back). A thirty-second of the soft descriptor limit, read
// at each use: 32 handles, 64 descriptors, under the usual 1,024.
std::size_t most_in_use() noexcept {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 32), 4, 64);
}

// The handles of this fork generation: those idle, and how many are in use.
// A forked child starts empty and leaves its parent's alone.
class CallerMultis {
 public:
  // An idle one, else a new one. Null when as many are in use as allowed
  // (errno 0), or when none can be made (errno set).
  std::unique_ptr<CurlMulti> borrow() noexcept {
    {
      std::lock_guard lock(mutex_);
      renew();
      if (in_use_ >= most_in_use()) {
        errno = 0;
        return nullptr;
      }
      ++in_use_;
      if (!idle_.empty()) {
        auto m = std::move(idle_.back());
        idle_.pop_back();
        return m;
      }
    }
    std::unique_ptr<CurlMulti> m(new (std::nothrow) CurlMulti);
    bool made = false;
    int err = ENOMEM;
    if (m) {
      GatePass pass;
      made = m->open();
      err = errno;
    }
    if (!made) {
      give_back(std::move(m));
      errno = err;
      return nullptr;
    }
    return m;
  }

  // Back from a call: kept if there is room among the idle ones (and it
  // is to be `kept`); else it closes here (it holds no connection: closing
  // it frees its memory and its wake-up pair).
  void give_back(std::unique_ptr<CurlMulti> m, bool kept = true) noexcept {
    {
      std::lock_guard lock(mutex_);
      renew();
      if (in_use_ > 0) --in_use_;
      if (kept && m && m->is_open() && idle_.size() < kIdleKept && m->generation == generation_) {
        try {
          idle_.push_back(std::move(m));
          return;
        } catch (...) {
        }
      }
    }
    close(std::move(m));
  }

  // A handle that libcurl still holds a transfer in: left as it is, no
  // longer counted.
  void forget(std::unique_ptr<CurlMulti> m) noexcept {
    (void)m.release();
    std::lock_guard lock(mutex_);
    renew();
    if (in_use_ > 0) --in_use_;
  }

  // Closes every idle one.
  void close_idle() noexcept {
    std::vector<std::unique_ptr<CurlMulti>> closing;
    {
      std::lock_guard lock(mutex_);
      renew();
      closing.swap(idle_);
    }
    for (auto& m : closing) close(std::move(m));
  }

  static void close(std::unique_ptr<CurlMulti> m) noexcept {
    if (!m) return;
    if (m->generation != fork_generation()) {
      (void)m.release();  // the parent's: left alone
      return;
    }
    GatePass pass;
    m.reset();
  }

 private:
  void renew() noexcept {
    const std::uint64_t now = fork_generation();
    if (generation_ == now) return;
    for (auto& m : idle_) (void)m.release();  // the parent's, in a forked child
    idle_.clear();
    in_use_ = 0;  // the parent's callers are not in the child
    generation_ = now;
  }

  ForkFreshLock<std::mutex> mutex_;
  std::vector<std::unique_ptr<CurlMulti>> idle_;
  std::size_t in_use_ = 0;
  std::uint64_t generation_ = 0;
};

CallerMultis& caller_multis() {
  static CallerMultis* multis = new CallerMultis;  // never freed: callers may use it during exit
  return *multis;
}

// Cuts a caller's poll short when the gate closes.
void wake_poll(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

bool drive(const std::shared_ptr<Transfer>& t, std::unique_ptr<CurlMulti> multi) noexcept;

// The name of a transfer that `multi` set aside for it is looked up on a
// thread of its own (lookup.hpp), while this thread waits (outside the
// caller gate, as it does not go into libcurl), up to the call's time-out;
// the transfer then goes on, or ends.
void look_up(CurlMulti& multi) noexcept {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<LookupResult> result;
  };
  for (auto& t : multi.take_wanting_lookup()) {
    const std::uint64_t mark = room_mark();
    LookupResult result;
    result.refused = ENOMEM;
    bool timed_out = false;
    int thread_refused = 0;  // why its lookup had not begun by then
    try {
      auto answer = std::make_shared<Answer>();
      std::move_only_function<void(LookupResult)> done = [answer](LookupResult r) {
        std::lock_guard lock(answer->m);
        answer->result = std::move(r);
        answer->cv.notify_all();
      };
      LookupWait wait = 0;
      if (const int refused = start_lookup(t->lookup_host(), t->lookup_port(), done, &wait); refused != 0) {
        result.refused = refused;
      } else {
        std::unique_lock lock(answer->m);
        const auto ready = [&] { return answer->result.has_value(); };
        if (const auto& deadline = t->deadline())
          timed_out = !answer->cv.wait_until(lock, *deadline, ready);
        else
          answer->cv.wait(lock, ready);
        if (!timed_out) result = std::move(*answer->result);
        lock.unlock();
        // No longer waited for: a lookup no other call waits for is
        // dropped if it has not begun.
        if (timed_out) (void)leave_lookup(wait, &thread_refused);
      }
    } catch (...) {
    }
    GatePass pass;
    if (timed_out)
      multi.finish(*t, std::unexpected(t->lookup_timed_out(thread_refused)));
    else
      multi.looked_up(t, std::move(result), mark);
  }
}

}  // namespace

void close_idle_caller_multis() noexcept { caller_multis().close_idle(); }

bool run_on_caller(const std::shared_ptr<Transfer>& t) {
  std::unique_ptr<CurlMulti> multi = caller_multis().borrow();
  if (!multi) return false;
  if (!drive(t, std::move(multi))) return false;
  // Its outcome could not be posted to this very thread for want of
  // memory: the handler runs here, so that the call ends.
  t->delivery().complete_undelivered_here();
  return true;
}

namespace {

// The sockets libcurl holds for the call's transfer, recorded for what
// their numbers name (socket_watch.hpp): libcurl polls them itself here.
// Once the call is done with its handle, the record goes, telling room of
// any socket closed without the record being told; should the handle
// break with the transfer inside, the sockets no connection holds are
// closed by hand.
class CallSockets {
 public:
  explicit CallSockets(CurlMulti& multi) noexcept : multi_(multi) {
    multi_.socket_events.opened = [](void* arg, curl_socket_t fd, CURL* easy) noexcept {
      (void)static_cast<CallSockets*>(arg)->watch_.opened(fd, easy);
    };
    multi_.socket_events.closed = [](void* arg, curl_socket_t fd) noexcept {
      static_cast<CallSockets*>(arg)->watch_.closing(fd);
    };
    multi_.socket_events.connected = [](void* arg, CURL* easy, curl_socket_t handed,
                                        const std::string& ends) noexcept {
      return static_cast<CallSockets*>(arg)->watch_.connected(easy, handed, ends);
    };
    multi_.socket_events.arg = this;
  }
  ~CallSockets() { done(false); }
  CallSockets(const CallSockets&) = delete;
  CallSockets& operator=(const CallSockets&) = delete;

  void done(bool broken) noexcept {
    watch_.close(broken);
    multi_.socket_events = {};
  }

 private:
  CurlMulti& multi_;
  SocketWatch watch_;
};

// Runs `t` to its end in `multi`; false when it left for its exchange
// thread's handle instead (refused a descriptor).
bool drive(const std::shared_ptr<Transfer>& t, std::unique_ptr<CurlMulti> multi) noexcept {
  if (auto no_connection = t->borrow_connection()) {
    multi->finish(*t, std::unexpected(std::move(*no_connection)));
    caller_multis().give_back(std::move(multi));
    return true;
  }
  std::optional<CallSockets> sockets(std::in_place, *multi);
  bool broken = false;
  // The sockets of its connect (connect.hpp), waited on beside libcurl's.
  std::vector<curl_waitfd> connect_fds;
  for (bool started = false;;) {
    if (multi->wants_lookup()) look_up(*multi);
    if (multi->wants_room()) {
      // A descriptor was refused it: it goes by its exchange thread's
      // handle instead, where it waits for room within its time-out, and
      // this handle closes, its wake-up pair coming back as room.
      (void)multi->take_wanting_room();  // `t` alone
      {
        GatePass pass;
        // Its connection kept, nothing of the attempt sent; the refusal
        // stays known, should its time-out end it before a connection.
        t->restart(false);
      }
      sockets.reset();
      caller_multis().give_back(std::move(multi), false);
      return false;
    }
    GatePass pass;
    if (!started) {
      started = true;
      multi->start(t);
    }
    int running = 0;
    const std::uint64_t failures = curl_allocation_failures();
    const CURLMcode rc = curl_multi_perform(multi->handle(), &running);
    multi->stepped(failures);
    if (rc == CURLM_OUT_OF_MEMORY) {
      // libcurl cleans the handle up first; then what it left open that
      // no connection holds is closed by hand.
      multi->retire();
      sockets->done(true);
      broken = true;
      break;
    }
    multi->drain();
    if (t->claimed()) break;
    if (multi->wants_room() || multi->wants_lookup()) continue;
    if (running == 0 && !multi->holds(*t) && !multi->connecting(*t)) {
      HttpError lost;
      try {
        lost = request_error(HttpError::Kind::Request, t->request.url, 0, "transfer lost");
      } catch (...) {
        lost = no_memory_error(HttpError::Kind::Request, t->request.url, 0);
      }
      multi->finish(*t, std::unexpected(std::move(lost)));
      break;
    }
    // The call's own time-out ends it, whatever libcurl's timers hold.
    const auto now = Transfer::Clock::now();
    const auto first = multi->expire(now);
    if (t->claimed()) break;
    if (first && *first <= now) continue;  // no memory to end it: tried again at once
    // Its connect may have failed in there, a descriptor refused it (or its
    // next attempt may want a lookup): that is served at the loop's head,
    // never left to a poll that nothing of the call would cut short.
    if (multi->wants_room() || multi->wants_lookup()) continue;
    // libcurl's poll waits no longer than its own timers want, nor past the
    // call's time-out, nor, without one, longer than kLongestWait.
    int wait_ms = kLongestWait;
    if (first) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, wait_ms));
    }
    connect_fds.clear();
    bool listed = true;
    try {
      multi->each_connect_socket([&](int fd) { connect_fds.push_back(curl_waitfd{fd, CURL_WAIT_POLLOUT, 0}); });
    } catch (...) {
      // No memory for the list: its connect is asked at each wake-up.
      listed = false;
      connect_fds.clear();
      wait_ms = std::min(wait_ms, 10);
    }
    bool polled = false;
    {
      GateWait waiting(&wake_poll, multi->handle());
      if (!waiting.closing()) {
        const std::uint64_t failures = curl_allocation_failures();
        polled = curl_multi_poll(multi->handle(), connect_fds.data(), static_cast<unsigned>(connect_fds.size()),
                                 wait_ms, nullptr) == CURLM_OK;
        multi->stepped(failures);
      }
    }
    // The poll said which attempts moved: asked no second time. Their
    // next addresses are served by expire() at the loop's head.
    if (listed && polled)
      multi->connects_ready(connect_fds.data(), connect_fds.size());
    else
      multi->check_connects(Transfer::Clock::now());
  }
  sockets.reset();
  if (broken) {
    // Cleaned up by libcurl already (CurlMulti::retire): closed, not kept.
    caller_multis().give_back(std::move(multi), false);
    return true;
  }
  if (!multi->empty()) {
    caller_multis().forget(std::move(multi));  // libcurl still holds what it left inside
    return true;
  }
  caller_multis().give_back(std::move(multi));
  return true;
}

}  // namespace

}  // namespace veltrane::core
