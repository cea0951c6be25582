#include "core/caller_multi.hpp"

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "core/connection_shelf.hpp"
#include "core/curl_multi.hpp"
#include "core/fork_lock.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace {

// Handles kept idle between calls: enough for a few threads calling in
// turn; a burst beyond them makes and closes its own.
constexpr std::size_t kIdleKept = 2;

// The idle handles of this fork generation. A forked child starts empty
// and leaves its parent's alone.
class IdleMultis {
 public:
  std::unique_ptr<CurlMulti> take() noexcept {
    std::lock_guard lock(mutex_);
    renew();
    if (idle_.empty()) return nullptr;
    auto m = std::move(idle_.back());
    idle_.pop_back();
    return m;
  }

  // Keeps `m` if there is room; else it closes here (it holds no
  // connection: closing it frees its memory and its wake-up pair).
  void put(std::unique_ptr<CurlMulti> m) noexcept {
    {
      std::lock_guard lock(mutex_);
      renew();
      if (idle_.size() < kIdleKept && m->generation == generation_) {
        try {
          idle_.push_back(std::move(m));
          return;
        } catch (...) {
        }
      }
    }
    close(std::move(m));
  }

  // Closes every idle one; true when there was any.
  bool close_all() noexcept {
    std::vector<std::unique_ptr<CurlMulti>> closing;
    {
      std::lock_guard lock(mutex_);
      renew();
      closing.swap(idle_);
    }
    const bool any = !closing.empty();
    for (auto& m : closing) close(std::move(m));
    return any;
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
    generation_ = now;
  }

  ForkFreshLock<std::mutex> mutex_;
  std::vector<std::unique_ptr<CurlMulti>> idle_;
  std::uint64_t generation_ = 0;
};

IdleMultis& idle_multis() {
  static IdleMultis* idle = new IdleMultis;  // never freed: callers may use it during exit
  return *idle;
}

// Idle connections and idle handles closed for a transfer that found no
// descriptor; true when anything was.
bool make_room() noexcept {
  const bool connections = close_idle_connections_for_room();
  const bool handles = idle_multis().close_all();
  return connections || handles;
}

// A handle for one call: an idle one, else a new one (after making room
// when no descriptor is left for its wake-up pair). Null (errno set) when
// none can be made.
std::unique_ptr<CurlMulti> borrow_multi() noexcept {
  if (auto m = idle_multis().take()) return m;
  std::unique_ptr<CurlMulti> m;
  try {
    m = std::make_unique<CurlMulti>();
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
  bool made;
  {
    GatePass pass;
    made = m->open();
  }
  if (!made && is_descriptor_errno(errno) && make_room()) {
    GatePass pass;
    made = m->open();
  }
  if (!made) {
    const int err = errno;
    IdleMultis::close(std::move(m));
    errno = err;
    return nullptr;
  }
  return m;
}

// Cuts a caller's poll short when the gate closes.
void wake_poll(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

}  // namespace

namespace {
void drive(const std::shared_ptr<Transfer>& t, std::unique_ptr<CurlMulti> multi) noexcept;
}  // namespace

bool run_on_caller(const std::shared_ptr<Transfer>& t) {
  std::unique_ptr<CurlMulti> multi = borrow_multi();
  if (!multi) return false;
  drive(t, std::move(multi));
  // Its outcome could not be posted to this very thread for want of
  // memory: the handler runs here, so that the call ends.
  t->complete_undelivered_here();
  return true;
}

namespace {
void drive(const std::shared_ptr<Transfer>& t, std::unique_ptr<CurlMulti> multi) noexcept {
  t->conn = t->lender->borrow();
  if (!t->conn) {
    const int err = errno;
    HttpError error = t->lender->closed()
                          ? request_error(HttpError::Kind::Request, t->request.url, 0, "connection pool is shut down")
                          : no_memory_error(HttpError::Kind::Request, t->request.url, CURLE_OUT_OF_MEMORY);
    if (!t->lender->closed() && is_resource_errno(err)) set_cause(error, err);
    t->complete({}, std::unexpected(std::move(error)));
    idle_multis().put(std::move(multi));
    return;
  }
  bool broken = false;
  for (bool started = false;;) {
    if (multi->wants_room()) {
      // No descriptor was left for it: idle connections are closed
      // (outside the gate, since that waits for an exchange thread) and it
      // goes once more.
      const bool room = make_room();
      GatePass pass;
      multi->resume_wanting_room(room);
    }
    GatePass pass;
    if (!started) {
      started = true;
      multi->start(t);
    }
    int running = 0;
    if (curl_multi_perform(multi->handle(), &running) == CURLM_OUT_OF_MEMORY) {
      multi->retire();
      broken = true;
      break;
    }
    multi->drain();
    if (t->claimed.load()) break;
    if (multi->wants_room()) continue;
    if (running == 0 && !multi->holds(*t)) {
      multi->fail(*t, request_error(HttpError::Kind::Request, t->request.url, 0, "transfer lost"));
      break;
    }
    GateWait waiting(&wake_poll, multi->handle());
    if (!waiting.closing()) curl_multi_poll(multi->handle(), nullptr, 0, 1000, nullptr);
  }
  if (broken || !multi->empty()) {
    (void)multi.release();  // libcurl may still hold what it left inside
    return;
  }
  idle_multis().put(std::move(multi));
}

}  // namespace

}  // namespace veltrane::core
