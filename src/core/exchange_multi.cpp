#include "core/exchange_multi.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/connection_shelf.hpp"
#include "core/curl_memory.hpp"
#include "core/fork_lock.hpp"
#include "core/lookup.hpp"
#include "core/room.hpp"
#include "core/room_mark.hpp"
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

ExchangeMulti::ExchangeMulti(asio::io_context::executor_type ex)
    : ex_(std::move(ex)), timer_(ex_), park_due_(ex_), deadline_due_(ex_), watch_(ex_) {
  multi_.socket_events.opened = &ExchangeMulti::opened_fd;
  multi_.socket_events.closed = &ExchangeMulti::forget_fd;
  multi_.socket_events.connected = &ExchangeMulti::connected_fd;
  multi_.socket_events.released = [](void* arg, CURL* easy) noexcept {
    static_cast<ExchangeMulti*>(arg)->watch_.released(easy);
  };
  multi_.socket_events.arg = this;
  multi_.connect_watcher.watch = &ExchangeMulti::watch_connect;
  multi_.connect_watcher.unwatch = &ExchangeMulti::unwatch_connect;
  multi_.connect_watcher.arg = this;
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
      begin(t);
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
  if (!open_watch()) {
    multi_.open_failed(errno);  // what a transfer started on no handle is told
    return false;
  }
  if (!multi_.open()) return false;
  CURLM* m = multi_.handle();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &ExchangeMulti::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &ExchangeMulti::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  return true;
}

void ExchangeMulti::cancel(const std::shared_ptr<Transfer>& t) {
  on_thread([self = shared_from_this(), t] {
    std::lock_guard lock(self->drive_);
    self->multi_.end(*t, CURLE_ABORTED_BY_CALLBACK);
    // One parked for its lookup or for room gives its connection back now.
    if (auto it = std::find(self->parked_.begin(), self->parked_.end(), t); it != self->parked_.end()) {
      self->parked_.erase(it);
      self->end_parked(t);
    }
    self->after_call();
  });
}

// After a step of libcurl's: transfers refused a descriptor wait for room
// (room.hpp), parked here, and go again, or fail, with the mark it answers,
// or fail when their time-out runs out first. Should the request not be
// queued (no memory), their failures stand at once.
void ExchangeMulti::after_step() {
  retire_if_timer_lost();
  // Armed anew after every step: a wait that could not be armed (no
  // memory) is mended by the next.
  if (const auto first = multi_.first_deadline()) arm_first(deadline_due_, *first, &ExchangeMulti::expire_active);
  if (multi_.wants_lookup()) look_up();
  if (!multi_.wants_room()) return;
  std::vector<std::shared_ptr<Transfer>> waiting = multi_.take_wanting_room();
  const std::uint64_t ticket = ++room_tickets_;
  for (auto& t : waiting) t->room.ticket = ticket;
  try {
    parked_.insert(parked_.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  } catch (...) {
    for (auto& t : waiting) multi_.resume(t, 0);  // no memory to hold them: their failures stand
    return;
  }
  bool asked = false;
  try {
    RoomAnswer then = [self = shared_from_this(), ticket](std::uint64_t mark) {
      std::lock_guard lock(self->drive_);
      if (!self->multi_.is_open()) (void)self->open_multi();  // its wake-up pair may have been what was refused
      self->resume_parked(ticket, mark);
      self->after_call();
    };
    asked = request_room(ex_, then);
  } catch (...) {
  }
  if (!asked) {
    resume_parked(ticket, 0);
    return;
  }
  arm_park_timer();
}

// Transfers whose host name the module looks up (Transfer::wants_lookup):
// each lookup runs on a thread of its own, and the transfer waits parked
// meanwhile, within its time-out, for no request for room.
//
// The answer goes back to the exchange thread in a step made with the
// lookup, so that going back needs no memory: a transfer whose answer could
// not be queued would wait, parked, for a time-out whose timer may not have
// been armed either.
struct ExchangeMulti::LookupAnswer {
  LookupAnswer(std::shared_ptr<ExchangeMulti> s, std::weak_ptr<Transfer> w, std::uint64_t m) noexcept
      : self(std::move(s)), weak(std::move(w)), mark(m) {}
  static void run(void* arg, bool ran) {
    std::unique_ptr<LookupAnswer> a(static_cast<LookupAnswer*>(arg));
    if (!ran) return;  // the exchange thread's context is going
    std::lock_guard lock(a->self->drive_);
    a->self->looked_up(a->weak.lock(), std::move(a->result), a->mark);
  }
  QueuedStep step{&LookupAnswer::run, this};
  std::shared_ptr<ExchangeMulti> self;
  std::weak_ptr<Transfer> weak;
  std::uint64_t mark;
  LookupResult result;
};

void ExchangeMulti::look_up() {
  for (auto& t : multi_.take_wanting_lookup()) {
    const std::uint64_t mark = room_mark();
    int refused = ENOMEM;
    try {
      t->room.ticket = kNoRoomRequest;
      t->room.rc = CURLE_OPERATION_TIMEDOUT;  // what its wait ends with, should its time-out run out
      t->room.status = 0;
      auto answer = std::make_unique<LookupAnswer>(shared_from_this(), t, mark);
      parked_.push_back(t);
      // Destroyed unrun when the wait is left (leave_lookup), and the
      // answer with it; once run, the queued step owns the answer.
      std::move_only_function<void(LookupResult)> done = [answer = std::move(answer)](LookupResult result) mutable {
        LookupAnswer* a = answer.release();
        a->result = std::move(result);
        (void)a->step.post(a->self->ex_.context());  // a new answer's step: never queued already
      };
      LookupWait wait = 0;
      refused = start_lookup(t->lookup_host(), t->lookup_port(), done, &wait);
      if (refused == 0) {
        t->lookup_wait = wait;
        continue;
      }
    } catch (...) {
    }
    // Never started (the thread refused, no memory): that is its failure.
    if (auto it = std::find(parked_.begin(), parked_.end(), t); it != parked_.end()) parked_.erase(it);
    LookupResult none;
    none.refused = refused;
    multi_.looked_up(t, std::move(none), mark);
  }
  arm_park_timer();
}

void ExchangeMulti::looked_up(const std::shared_ptr<Transfer>& t, LookupResult result, std::uint64_t mark) {
  if (!t) return;
  const auto it = std::find(parked_.begin(), parked_.end(), t);
  if (it == parked_.end()) return;  // its time-out ran out meanwhile: it has ended
  parked_.erase(it);
  t->lookup_wait = 0;
  if (!multi_.is_open()) (void)open_multi();
  multi_.looked_up(t, std::move(result), mark);
  after_call();
}

// Those parked on request `ticket` or before go again, or fail, by `mark`.
void ExchangeMulti::resume_parked(std::uint64_t ticket, std::uint64_t mark) noexcept {
  for (std::size_t i = 0; i < parked_.size();) {
    if (parked_[i]->room.ticket > ticket || parked_[i]->room.ticket == kNoRoomRequest) {
      ++i;
      continue;
    }
    std::shared_ptr<Transfer> t = std::move(parked_[i]);
    parked_[i] = std::move(parked_.back());
    parked_.pop_back();
    multi_.resume(t, mark);
  }
}

// The wait for room is inside the call's time-out: the timer ends the first
// parked transfer's wait when its time-out runs out.
void ExchangeMulti::arm_park_timer() noexcept {
  std::optional<Transfer::Clock::time_point> first;
  for (const auto& t : parked_)
    if (t->deadline() && (!first || *t->deadline() < *first)) first = t->deadline();
  // Should no wait be armed (no memory), the room's answer still ends
  // their wait.
  if (first) arm_first(park_due_, *first, &ExchangeMulti::expire_parked);
}

void ExchangeMulti::arm_first(FirstDue& due, Transfer::Clock::time_point at,
                              void (ExchangeMulti::*on_due)()) noexcept {
  if (due.armed && due.timer.expiry() <= at) return;
  try {
    due.timer.expires_at(at);
    const std::uint64_t armed = ++due.generation;
    due.armed = true;
    due.timer.async_wait([self = shared_from_this(), &due, armed, on_due](boost::system::error_code) {
      std::lock_guard lock(self->drive_);
      if (due.generation != armed) return;  // armed anew meanwhile
      due.armed = false;
      ((*self).*on_due)();
    });
  } catch (...) {
    due.armed = false;  // no memory for the wait
  }
}

void ExchangeMulti::expire_parked() noexcept {
  const auto now = Transfer::Clock::now();
  for (std::size_t i = 0; i < parked_.size();) {
    if (!parked_[i]->expired(now)) {
      ++i;
      continue;
    }
    std::shared_ptr<Transfer> t = std::move(parked_[i]);
    parked_[i] = std::move(parked_.back());
    parked_.pop_back();
    end_parked(t);
  }
  arm_park_timer();
}

// `t`, no longer parked, ends (its time-out ran out, or it was cancelled):
// it leaves its lookup, and its connection goes back.
void ExchangeMulti::end_parked(const std::shared_ptr<Transfer>& t) noexcept {
  if (t->room.ticket == kNoRoomRequest) {
    int thread_refused = 0;  // why its lookup had not begun by then
    if (t->lookup_wait != 0) (void)leave_lookup(std::exchange(t->lookup_wait, 0), &thread_refused);
    multi_.finish(*t, std::unexpected(t->lookup_timed_out(thread_refused)));  // its name still being looked up
  } else {
    multi_.resume(t, 0);  // fails with what its attempt met
  }
}

// A call still in libcurl when its time-out runs out ends then, whatever
// libcurl's timers hold. The timer waits for the first time-out of the
// transfers in libcurl (CurlMulti keeps them in order); after each step it
// is armed anew only for a sooner one (from a caller's thread too, under
// drive_), so that calls that start one after another with the same
// time-out arm it once between them, and each wake-up visits only the
// calls whose time-out ran out.
void ExchangeMulti::expire_active() {
  (void)multi_.expire(Transfer::Clock::now());
  after_call();  // arms the timer for the next (after_step)
}

// ---- the connects the module makes -------------------------------------

int ExchangeMulti::watch_connect(void* arg, void* who, int fd) noexcept {
  auto* self = static_cast<ExchangeMulti*>(arg);
  ConnectWatch* w = nullptr;
  try {
    auto made = std::make_unique<asio::posix::stream_descriptor>(self->ex_);
    w = &self->connect_watches_[fd];
    w->descriptor = std::move(made);
  } catch (...) {
    self->connect_watches_.erase(fd);
    return ENOMEM;
  }
  boost::system::error_code ec;
  try {
    w->descriptor->assign(fd, ec);  // registers it with the reactor
  } catch (...) {
    ec = boost::system::error_code(ENOMEM, boost::system::system_category());
  }
  if (ec) {
    self->connect_watches_.erase(fd);  // never held it: nothing closes it
    return ec.value() != 0 ? ec.value() : EIO;
  }
  w->tag = ++self->connect_tags_;
  w->who = who;
  if (!self->await_connect(fd, *w)) {
    unwatch_connect(arg, fd);
    return ENOMEM;
  }
  return 0;
}

// Before its socket is closed or handed over: the reactor lets go of the
// number while it still names that socket, and the wait ends unheard.
void ExchangeMulti::unwatch_connect(void* arg, int fd) noexcept {
  auto* self = static_cast<ExchangeMulti*>(arg);
  const auto it = self->connect_watches_.find(fd);
  if (it == self->connect_watches_.end()) return;
  if (it->second.descriptor && it->second.descriptor->is_open()) (void)it->second.descriptor->release();
  self->connect_watches_.erase(it);
}

bool ExchangeMulti::await_connect(int fd, ConnectWatch& w) noexcept {
  try {
    w.descriptor->async_wait(asio::posix::descriptor_base::wait_write,
                             [self = shared_from_this(), fd, tag = w.tag](boost::system::error_code ec) {
                               std::lock_guard lock(self->drive_);
                               auto it = self->connect_watches_.find(fd);
                               if (ec == asio::error::operation_aborted || it == self->connect_watches_.end() ||
                                   it->second.tag != tag)
                                 return;  // let go of meanwhile
                               self->multi_.connect_ready(it->second.who, fd);
                               // Still connecting (woken early): it waits again.
                               it = self->connect_watches_.find(fd);
                               if (it != self->connect_watches_.end() && it->second.tag == tag)
                                 (void)self->await_connect(fd, it->second);  // none: its time-out ends it
                               self->after_call();
                             });
    return true;
  } catch (...) {
    return false;
  }
}

// ---- the sockets -----------------------------------------------------------------

bool ExchangeMulti::open_watch() noexcept {
  if (watch_.is_open()) return true;
  if (!watch_.open()) return false;
  if (!wait_for_events()) {
    watch_.close();
    errno = ENOMEM;
    return false;
  }
  return true;
}

bool ExchangeMulti::wait_for_events() noexcept {
  return watch_.wait([self = shared_from_this(), armed = watch_.generation()](boost::system::error_code ec) {
    std::lock_guard lock(self->drive_);
    if (self->watch_.generation() != armed) return;  // closed meanwhile
    self->watch_.waited();
    if (ec) {
      // The set can no longer be watched: its sockets would wait on
      // nothing, past their time-outs.
      self->retire();
      return;
    }
    self->on_events();
  });
}

void ExchangeMulti::on_events() {
  std::array<SocketWatch::Ready, SocketWatch::kBatch> ready;
  const std::size_t n = watch_.take(ready);
  const std::uint64_t generation = watch_.generation();
  for (std::size_t i = 0; i < n && watch_.generation() == generation; ++i) {
    const SocketWatch::Ready& r = ready[i];
    if (!watch_.current(r)) continue;  // changed by acting on an event before it
    act(r.fd, r.bits);
    if (watch_.generation() != generation) break;
    const SocketWatch::Told told = watch_.rearm(r);
    if (told.lost != nullptr || told.unwatched != nullptr) {
      // Its entry could not be armed again: gone, its socket went from
      // under its number, and every transfer takes a step (libcurl would
      // wait on it for nothing); still there, it cannot be watched, and its
      // transfer fails.
      if (told.lost != nullptr && multi_.holds_easy(told.lost)) step_all();
      heed(told);
      after_call();
    }
  }
  // A wait that cannot be queued (no memory) would leave every socket here
  // watched by nothing: the handle retires, its transfers failing as
  // memory.
  if (watch_.generation() == generation && !wait_for_events()) retire();
}

// What the watch told of a step: a transfer whose socket cannot be
// watched fails.
void ExchangeMulti::heed(const SocketWatch::Told& told) noexcept {
  if (told.unwatched != nullptr) fail_unwatched(told.unwatched, told.err);
}

// Opened for one of this handle's transfers (under drive_, inside
// libcurl's call).
void ExchangeMulti::opened_fd(void* arg, curl_socket_t fd, CURL* easy) noexcept {
  auto* self = static_cast<ExchangeMulti*>(arg);
  self->heed(self->watch_.opened(fd, easy));
}

// A socket of a running transfer's connection is about to be closed
// through its close callback: its entry goes while the number is still its.
void ExchangeMulti::forget_fd(void* arg, curl_socket_t fd) noexcept {
  static_cast<ExchangeMulti*>(arg)->watch_.closing(fd);
}

// A connection opened for `easy` is about to carry its first request: its
// socket is handed to the connection.
curl_socket_t ExchangeMulti::connected_fd(void* arg, CURL* easy, curl_socket_t handed,
                                          const std::string& ends) noexcept {
  return static_cast<ExchangeMulti*>(arg)->watch_.connected(easy, handed, ends);
}

// Never refuses: a refusal (-1) would make libcurl give up on the socket
// and leave the transfer watched by nothing, neither its sockets nor its
// time-out ever completing it. A socket that cannot be watched (no memory,
// the set refuses it) fails its transfer instead, from the next step of
// this thread.
int ExchangeMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<ExchangeMulti*>(user);
  self->heed(self->watch_.named(easy, fd, what));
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

void ExchangeMulti::act(curl_socket_t fd, int event) {
  if (!multi_.is_open()) return;  // retired (see retire); the next transfer makes one
  int running = 0;
  const std::uint64_t failures = curl_allocation_failures();
  const CURLMcode rc = curl_multi_socket_action(multi_.handle(), fd, event, &running);
  multi_.stepped(failures);
  if (rc == CURLM_OUT_OF_MEMORY) retire();
  after_call();
}

// Every transfer takes a step, as in a handle that polls: the one whose
// socket went from under its number (on_events) is not known to libcurl by
// any number that still names its socket.
void ExchangeMulti::step_all() {
  if (!multi_.is_open()) return;
  int running = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const std::uint64_t failures = curl_allocation_failures();
  const CURLMcode rc = curl_multi_socket_all(multi_.handle(), &running);
#pragma GCC diagnostic pop
  multi_.stepped(failures);
  if (rc == CURLM_OUT_OF_MEMORY) retire();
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
      const std::uint64_t failures = curl_allocation_failures();
      const CURLMcode rc = curl_multi_socket_action(multi_.handle(), CURL_SOCKET_TIMEOUT, 0, &running);
      multi_.stepped(failures);
      if (rc == CURLM_OUT_OF_MEMORY) retire();
    }
    multi_.drain();
    if (!kick_ || !multi_.is_open()) break;
  }
  watch_.sweep([this](CURL* e) { return multi_.holds_easy(e); });
  after_step();
}

// libcurl that runs out of memory in the middle of a step of its socket
// interface stops there, and may leave the multi handle broken: a socket
// it wanted watched by nothing and its timer not set again (its transfer
// would wait for ever, past its time-out), or, in 7.88, a table of its
// own freed but still in use (the next step that touches it divides by
// zero). Such a handle is never stepped again: its transfers fail as
// memory that ran out, libcurl cleans it up (CurlMulti::retire), and the
// next transfer makes a new one.
void ExchangeMulti::retire() noexcept {
  timer_.cancel();
  deadline_due_.cancel();
  timer_armed_ = false;
  due_.reset();
  timer_lost_ = false;
  kick_ = false;
  ++timer_generation_;
  multi_.retire();
  // Then the sockets of its transfers that no connection holds, which
  // libcurl did not close in its clean-up, are closed by hand.
  watch_.close(true);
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
  // (begin, from submit) that also leaves the exchange thread asleep.
  // Clamped: libcurl may ask for as long as a `long` holds, which would
  // overflow the clock's nanoseconds; it asks again before then.
  constexpr long kLongest = 24L * 3600 * 1000;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongest));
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
