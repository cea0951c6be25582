#include "core/exchange_multi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/connection_shelf.hpp"
#include "core/fork_lock.hpp"
#include "core/room.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {
// This generation's handles, one per exchange thread; an earlier
// generation's are left as they are (a forked child never touches them).
struct Registry {
  std::uint64_t generation = 0;
  std::array<std::pair<const asio::io_context*, std::shared_ptr<ExchangeMulti>>, 8> of{};
};
}  // namespace

std::shared_ptr<ExchangeMulti> ExchangeMulti::of(asio::io_context::executor_type ex) {
  static std::atomic<Registry*> g_registry{nullptr};
  const asio::io_context* io = &ex.context();
  const std::uint64_t now = fork_generation();
  std::lock_guard lock(fork_renew_mutex());
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr || r->generation != now) {
    r = new Registry;  // the parent's, in a forked child: left alone
    r->generation = now;
    g_registry.store(r, std::memory_order_release);
  }
  for (auto& [context, multi] : r->of) {
    if (context == io) return multi;
    if (context == nullptr) {
      multi = std::make_shared<ExchangeMulti>(ex);
      context = io;
      return multi;
    }
  }
  throw std::runtime_error("more exchange threads than handles");
}

ExchangeMulti::ExchangeMulti(asio::io_context::executor_type ex) : ex_(std::move(ex)), timer_(ex_) {
  multi_.on_socket_closed = &ExchangeMulti::forget_fd;
  multi_.on_socket_closed_arg = this;
}

template <class F>
void ExchangeMulti::on_thread(F f) {
  if (ex_.running_in_this_thread()) {
    f();
  } else {
    asio::post(ex_, std::move(f));
  }
}

void ExchangeMulti::submit(const std::shared_ptr<Transfer>& t) {
  if (t->has_connection() && starting_here() && !ex_.running_in_this_thread() && exchange_idle(ex_) &&
      drive_.try_lock()) {
    // A request started on its caller's thread while the exchange thread
    // sleeps: hand it to libcurl from here, so that the exchange thread
    // wakes only for the answer.
    std::lock_guard lock(drive_, std::adopt_lock);
    if (multi_.is_open()) {
      start_on_caller(t);
      return;
    }
  }
  on_thread([self = shared_from_this(), t] {
    std::lock_guard lock(self->drive_);
    self->begin(t);
  });
}

void ExchangeMulti::begin(const std::shared_ptr<Transfer>& t) {
  if (t->claimed()) return multi_.finish(*t, {});  // cancelled before it started: its connection goes back
  if (auto no_connection = t->borrow_connection()) return multi_.finish(*t, std::unexpected(std::move(*no_connection)));
  const std::uint64_t mark = room_mark();
  if (!multi_.is_open() && !open_multi()) {
    const int err = errno;
    t->refused(err);
    if (is_descriptor_errno(err) && !t->room.retried && multi_.set_aside(t, mark)) {
      after_step();  // waits for room, then goes again
      return;
    }
    HttpError error = request_error(HttpError::Kind::Request, t->request.url, 0, "transport set-up failed");
    if (is_resource_errno(err)) set_cause(error, err);
    multi_.finish(*t, std::unexpected(std::move(error)));
    return;
  }
  multi_.start(t);
  after_call();
}

bool ExchangeMulti::open_multi() {
  if (!multi_.open()) return false;
  CURLM* m = multi_.handle();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &ExchangeMulti::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &ExchangeMulti::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  return true;
}

// begin() on a thread other than the exchange thread, with `drive_` held:
// libcurl sends the request now, and the time-outs it asks for meanwhile
// leave the exchange thread asleep (arm_timer keeps the wait it has armed).
void ExchangeMulti::start_on_caller(const std::shared_ptr<Transfer>& t) { begin(t); }

void ExchangeMulti::cancel(const std::shared_ptr<Transfer>& t) {
  on_thread([self = shared_from_this(), t] {
    std::lock_guard lock(self->drive_);
    self->multi_.end(*t, CURLE_ABORTED_BY_CALLBACK);
    self->after_call();
  });
}

// After a step of libcurl's: transfers refused a descriptor wait for room
// (room.hpp), and go again, or fail, with the mark it answers. Should the
// request not be queued (no memory), their failures stand at once.
void ExchangeMulti::after_step() {
  retire_if_timer_lost();
  if (!multi_.wants_room()) return;
  using Waiting = std::vector<std::shared_ptr<Transfer>>;
  Waiting waiting = multi_.take_wanting_room();
  // Held apart from the answer, so that none is dropped when the answer
  // cannot be made.
  std::shared_ptr<Waiting> held;
  try {
    held = std::make_shared<Waiting>();
    held->swap(waiting);
    RoomAnswer then = [self = shared_from_this(), held](std::uint64_t mark) {
      std::lock_guard lock(self->drive_);
      if (!self->multi_.is_open()) (void)self->open_multi();  // its wake-up pair may have been what was refused
      self->multi_.resume(std::exchange(*held, {}), mark);
      self->after_call();
    };
    if (request_room(ex_, then)) return;
  } catch (...) {
  }
  if (held) held->swap(waiting);
  multi_.resume(std::move(waiting), 0);
}

void ExchangeMulti::forget(Socket& sock) {
  sock.gone = true;
  boost::system::error_code ignored;
  sock.sd.cancel(ignored);
  sock.let_go();
}

// A socket of a running transfer's connection was closed, or a new one
// took a number watched here: whatever is watched under it goes.
void ExchangeMulti::forget_fd(void* arg, curl_socket_t fd) noexcept {
  auto* self = static_cast<ExchangeMulti*>(arg);
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    forget(*it->second);
    self->sockets_.erase(it);
  }
}

// Never refuses: a refusal (-1) would make libcurl give up on the socket
// and leave the transfer watched by nothing, neither its sockets nor its
// time-out ever completing it. A socket that cannot be watched (the
// reactor refuses it, no memory) fails its transfer
// instead, from the next step of this thread.
int ExchangeMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<ExchangeMulti*>(user);
  auto it = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      forget(*it->second);
      self->sockets_.erase(it);
    }
    return 0;
  }
  int failed = 0;
  try {
    // See Socket: a connect attempt is watched through a duplicate until
    // it carries the transfer, then through libcurl's own descriptor.
    const bool carries = (what & CURL_POLL_IN) != 0;
    if (it != self->sockets_.end() && it->second->own && carries) {
      forget(*it->second);
      self->sockets_.erase(it);
      it = self->sockets_.end();
    }
    if (it == self->sockets_.end()) {
      auto sock = std::make_shared<Socket>(self->ex_);
      int watched = fd;
      if (!carries) {
        // With no descriptor left for the duplicate, libcurl's own is
        // watched: the call goes on.
        if (const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); mine >= 0) {
          watched = mine;
          sock->own = true;
        }
      }
      boost::system::error_code ec;
      sock->sd.assign(watched, ec);
      if (ec) {
        if (sock->own) ::close(watched);
        failed = ec.value() != 0 ? ec.value() : EIO;
      } else {
        it = self->sockets_.emplace(fd, std::move(sock)).first;
      }
    }
    if (failed == 0) {
      it->second->want = what;
      self->arm(it->second, fd);
    }
  } catch (const std::bad_alloc&) {
    failed = ENOMEM;
  } catch (...) {
    failed = EIO;
  }
  if (failed != 0) self->fail_unwatched(easy, failed);
  return 0;
}

// Fails the transfer of `easy`, whose socket could not be watched. Not
// from inside libcurl's call: a step of its own on the exchange thread.
void ExchangeMulti::fail_unwatched(CURL* easy, int err) noexcept {
  void* priv = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK || priv == nullptr)
    return;  // not a transfer of ours: libcurl's own time-out still ends it
  auto* t = static_cast<Transfer*>(priv);
  t->refused(err);
  try {
    asio::post(ex_, [self = shared_from_this(), weak = t->weak_from_this()] {
      std::lock_guard lock(self->drive_);
      auto holder = weak.lock();
      if (!holder || !self->multi_.holds(*holder)) return;
      self->multi_.end(*holder, CURLE_COULDNT_CONNECT);
      self->after_call();
    });
  } catch (...) {
    // No memory for the step: the transfer still ends by its time-out.
  }
}

// Waits for what libcurl wants of the socket, once per direction.
void ExchangeMulti::arm(const std::shared_ptr<Socket>& sock, curl_socket_t fd) {
  if ((sock->want & CURL_POLL_IN) && !sock->reading) {
    sock->reading = true;
    sock->sd.async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this(), sock, fd](boost::system::error_code ec) {
                          std::lock_guard lock(self->drive_);
                          sock->reading = false;
                          if (ec || sock->gone) return;
                          self->ready(sock, fd, CURL_CSELECT_IN);
                        });
  }
  if ((sock->want & CURL_POLL_OUT) && !sock->writing) {
    sock->writing = true;
    sock->sd.async_wait(asio::posix::descriptor_base::wait_write,
                        [self = shared_from_this(), sock, fd](boost::system::error_code ec) {
                          std::lock_guard lock(self->drive_);
                          sock->writing = false;
                          if (ec || sock->gone) return;
                          self->ready(sock, fd, CURL_CSELECT_OUT);
                        });
  }
}

void ExchangeMulti::ready(const std::shared_ptr<Socket>& sock, curl_socket_t fd, int event) {
  act(fd, event);
  // The reactor reports edges. Should libcurl leave data unread and still
  // want the socket, no further edge would come: look once more, without
  // waiting, before waiting for the next one.
  if (sock->gone) return;
  const bool in = event == CURL_CSELECT_IN;
  if (!(sock->want & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;
  pollfd p{sock->sd.native_handle(), static_cast<short>(in ? POLLIN : POLLOUT), 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (in ? POLLIN : POLLOUT))) {
    asio::post(ex_, [self = shared_from_this(), sock, fd, event] {
      std::lock_guard lock(self->drive_);
      if (!sock->gone) self->ready(sock, fd, event);
    });
    return;
  }
  arm(sock, fd);
}

void ExchangeMulti::act(curl_socket_t fd, int event) {
  if (!multi_.is_open()) return;  // retired (see retire); the next transfer makes one
  int running = 0;
  if (curl_multi_socket_action(multi_.handle(), fd, event, &running) == CURLM_OUT_OF_MEMORY) retire();
  after_call();
}

// Once a call into libcurl has returned: the zero time-outs it asked for
// meanwhile are served now (it must not be called back from inside its own
// call), then what it finished is read; a transfer sent again from there (its
// kept connection was stale) asks for one more. Also after the handle
// retired: transfers that were waiting for room still get it.
void ExchangeMulti::after_call() {
  for (;;) {
    while (kick_ && multi_.is_open()) {
      kick_ = false;
      int running = 0;
      if (curl_multi_socket_action(multi_.handle(), CURL_SOCKET_TIMEOUT, 0, &running) == CURLM_OUT_OF_MEMORY)
        retire();
    }
    multi_.drain();
    if (!kick_ || !multi_.is_open()) break;
  }
  after_step();
}

// libcurl that runs out of memory in the middle of a step of its socket
// interface stops there, and may leave the multi handle broken: a socket
// it wanted watched by nothing and its timer not set again (its transfer
// would wait for ever, past its time-out), or, in 7.88, a table of its
// own freed but still in use (the next call that touches it divides by
// zero). Such a handle is never called again: its transfers fail as
// memory that ran out, and the next transfer makes a new one. What libcurl
// holds in the old one stays where it is (a few KB and its wake-up pair of
// descriptors).
void ExchangeMulti::retire() noexcept {
  timer_.cancel();
  timer_armed_ = false;
  due_.reset();
  timer_lost_ = false;
  kick_ = false;
  ++timer_generation_;
  for (auto& [fd, sock] : sockets_) forget(*sock);
  sockets_.clear();
  multi_.retire();
}

// A time-out that could not be armed (no memory to queue its wait)
// leaves the handle's transfers waiting on nothing: once libcurl's call is
// over, what it finished is read and the handle is retired, so that the
// rest fail as memory that ran out.
void ExchangeMulti::retire_if_timer_lost() noexcept {
  if (!timer_lost_) return;
  multi_.drain();
  retire();
}

// No exception may cross libcurl: one that did would leave the handle
// marked as inside a callback, refusing every later call. Nor is a time-out
// that cannot be watched refused: a refusal (-1) marks the handle dead,
// and libcurl would end its transfers as aborted, and refuse new ones while
// any runs, which would read as network errors. It is noted instead, and
// dealt with once libcurl's call returns (retire_if_timer_lost).
int ExchangeMulti::on_timer(CURLM* multi, long timeout_ms, void* user) {
  try {
    return arm_timer(multi, timeout_ms, user);
  } catch (...) {
    static_cast<ExchangeMulti*>(user)->timer_lost_ = true;
    return 0;
  }
}

int ExchangeMulti::arm_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<ExchangeMulti*>(user);
  if (timeout_ms == 0) {
    // Served once libcurl's call returns (after_call): no step is queued
    // for it, and none can fail to be. The wait armed stays: libcurl asks
    // for its earlier time-out again right after.
    self->kick_ = true;
    return 0;
  }
  if (timeout_ms < 0) {
    self->due_.reset();  // a wait still armed finds nothing due
    return 0;
  }
  // A wait armed already that ends no later is kept, and waits on once it
  // ends (wait_for_due): re-arming the timer for each of libcurl's
  // requests (about two a transfer) would cost a cancelled wait and a new
  // one each time. Only a sooner time-out re-arms it. On a caller's thread
  // (start_on_caller) that also leaves the exchange thread asleep.
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->due_ = due;
  if (self->timer_armed_ && self->timer_.expiry() <= due) return 0;
  self->timer_.expires_at(due);
  self->wait_for_due();
  return 0;
}

void ExchangeMulti::wait_for_due() {
  timer_armed_ = true;
  const std::uint64_t armed = ++timer_generation_;
  timer_.async_wait([self = shared_from_this(), armed](boost::system::error_code ec) {
    std::lock_guard lock(self->drive_);
    if (self->timer_generation_ != armed) return;  // re-armed meanwhile
    self->timer_armed_ = false;
    if (ec || !self->due_) return;
    if (std::chrono::steady_clock::now() < *self->due_) {
      // libcurl wants its call later than this wait ended.
      try {
        self->timer_.expires_at(*self->due_);
        self->wait_for_due();
        return;
      } catch (...) {
        // No memory to wait on: the time-out is watched by nothing, as
        // when libcurl's own request could not be armed (on_timer).
        self->timer_lost_ = true;
      }
    }
    self->due_.reset();
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace veltrane::core
