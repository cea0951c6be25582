#include "core/curl_multi.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/connection.hpp"
#include "core/curl_memory.hpp"
#include "core/room_mark.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace {
// A transfer has one kept connection; a stale one is closed as soon as its
// replacement is open.
constexpr long kConnectionsPerCache = 1;

// ---- the numbers of a handle's wake-up descriptors ---------------------------------
//
// libcurl makes each multi handle with wake-up descriptors of its own (a
// unix socket pair in 7.88, one eventfd in 8.14) and closes them only in
// curl_multi_cleanup, which a retired handle never sees: it may have been
// left inconsistent, and its cleanup would also close again the sockets of
// its connections, which were closed by hand when it retired and whose
// numbers may name another thread's files by then. libcurl hands the wake-up
// numbers out by no call, nor do they pass through any callback. They are
// read where libcurl keeps them, in the handle itself, at a place found
// once per process and checked on every handle: numbers are taken as a
// handle's wake-up descriptors only when they answer that handle's own
// wake-up and poll (something waits on them right after curl_multi_wakeup,
// nothing once curl_multi_poll has read it), which another descriptor does
// not do. Numbers that do not answer are never closed: the handle keeps
// its descriptors when it retires, as it did before.

enum class WakeKind { None, UnixSocket, Pipe, EventFd };

WakeKind wake_kind(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return WakeKind::None;
  if (S_ISSOCK(st.st_mode)) {
    int domain = 0;
    socklen_t len = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX ? WakeKind::UnixSocket
                                                                                            : WakeKind::None;
  }
  if (S_ISFIFO(st.st_mode)) return WakeKind::Pipe;
  char path[40];
  char target[32] = {};
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  constexpr std::string_view kEventFd = "anon_inode:[eventfd]";
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == kEventFd ? WakeKind::EventFd
                                                                                    : WakeKind::None;
}

// What `fd` names (device and inode), so that a number is closed only while
// it names what it named when it was found; false when it names nothing.
bool identity(int fd, std::uint64_t (&id)[2]) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  id[0] = static_cast<std::uint64_t>(st.st_dev);
  id[1] = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

// 1 when a wake-up waits unread on (`r`, `w`) (at the reading end, and, for
// a pair, still counted at the writing end), 0 when none does, -1 when the
// two ends disagree or cannot be asked.
int wake_waiting(int r, int w, WakeKind kind) noexcept {
  pollfd p{r, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return -1;
  const bool at_read = (p.revents & POLLIN) != 0;
  bool at_write = at_read;
  int n = 0;
  if (kind == WakeKind::UnixSocket) {
    if (::ioctl(w, SIOCOUTQ, &n) != 0) return -1;  // sent, and not yet read by the other end
    at_write = n > 0;
  } else if (kind == WakeKind::Pipe) {
    if (::ioctl(w, FIONREAD, &n) != 0) return -1;
    at_write = n > 0;
  }
  if (at_read != at_write) return -1;
  return at_read ? 1 : 0;
}

// Whether (`r`, `w`) answer `m`, just woken once, as its wake-up
// descriptors, `cycles` times over: something waits once it is woken,
// nothing once its poll has read it. The handle is left with no wake-up
// waiting.
bool answers_wake(CURLM* m, int r, int w, WakeKind kind, int cycles) noexcept {
  for (int i = 0; i < cycles; ++i) {
    if (i > 0 && curl_multi_wakeup(m) != CURLM_OK) return false;
    if (wake_waiting(r, w, kind) != 1) return false;
    if (curl_multi_poll(m, nullptr, 0, 0, nullptr) != CURLM_OK || wake_waiting(r, w, kind) != 0) return false;
  }
  return true;
}

// Where in a handle libcurl keeps its wake-up numbers (a byte offset), once
// found; kNotFound once several looks found no one place.
constexpr long kNotLooked = -2;
constexpr long kNotFound = -1;
constinit std::atomic<long> g_wake_at{kNotLooked};
constinit std::atomic<int> g_wake_looks{0};
constexpr int kMostLooks = 3;
// How far into a handle to look: libcurl's multi handle is a few hundred
// bytes to a few KB.
constexpr std::size_t kLookWithin = 16384;

// The two numbers at `at` in `m` that look like wake-up descriptors (one
// eventfd twice, or two ends of a unix socket pair or a pipe); their kind,
// None otherwise.
WakeKind wake_pair_at(CURLM* m, std::size_t at, int& r, int& w) noexcept {
  int pair[2];
  std::memcpy(pair, reinterpret_cast<const unsigned char*>(m) + at, sizeof pair);
  r = pair[0];
  w = pair[1];
  if (r < 0 || w < 0) return WakeKind::None;
  const WakeKind kind = wake_kind(r);
  if (r == w) return kind == WakeKind::EventFd ? kind : WakeKind::None;
  if ((kind != WakeKind::UnixSocket && kind != WakeKind::Pipe) || wake_kind(w) != kind) return WakeKind::None;
  return kind;
}

// The numbers of the wake-up descriptors of `m`, a handle just made and
// woken once (open), whose struct is `size` bytes long: found, and left
// with no wake-up waiting; -1 when they cannot be told.
void find_wake_numbers(CURLM* m, std::size_t size, int& read_fd, int& write_fd) noexcept {
  read_fd = write_fd = -1;
  long at = g_wake_at.load(std::memory_order_acquire);
  if (at == kNotFound) return;
  int r = -1;
  int w = -1;
  if (at >= 0) {
    if (static_cast<std::size_t>(at) + 2 * sizeof(int) > size) return;
    const WakeKind kind = wake_pair_at(m, static_cast<std::size_t>(at), r, w);
    if (kind != WakeKind::None && answers_wake(m, r, w, kind, 1)) {
      read_fd = r;
      write_fd = w;
    }
    return;
  }
  // Not looked for yet: every place in the handle that holds numbers of
  // the right kinds is tried, and only one may answer.
  size = std::min(size, kLookWithin);
  long found = kNotFound;
  int answering = 0;
  bool woken = true;  // by open()
  for (std::size_t off = 0; off + 2 * sizeof(int) <= size; off += alignof(int)) {
    const WakeKind kind = wake_pair_at(m, off, r, w);
    if (kind == WakeKind::None) continue;
    // Each place tried from the same start: the handle just woken.
    if (!woken) {
      (void)curl_multi_poll(m, nullptr, 0, 0, nullptr);
      if (curl_multi_wakeup(m) != CURLM_OK) break;
    }
    woken = false;
    if (!answers_wake(m, r, w, kind, 3)) continue;
    ++answering;
    found = static_cast<long>(off);
    read_fd = r;
    write_fd = w;
  }
  (void)curl_multi_poll(m, nullptr, 0, 0, nullptr);  // no wake-up left waiting
  if (answering == 1) {
    long expected = kNotLooked;
    g_wake_at.compare_exchange_strong(expected, found, std::memory_order_acq_rel);
    if (expected == kNotLooked || expected == found) return;
  }
  read_fd = write_fd = -1;
  if (g_wake_looks.fetch_add(1, std::memory_order_relaxed) + 1 >= kMostLooks) {
    long expected = kNotLooked;
    g_wake_at.compare_exchange_strong(expected, kNotFound, std::memory_order_acq_rel);
  }
}
}  // namespace

CurlMulti::~CurlMulti() {
  if (multi_ == nullptr) return;
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    t->give_back_connection(Transfer::Handle::Reusable);
  }
  active_.clear();
  deadlines_.clear();
  for (auto& t : wanting_room_) t->give_back_connection(Transfer::Handle::Reusable);
  wanting_room_.clear();
  for (auto& t : wanting_lookup_) t->give_back_connection(Transfer::Handle::Reusable);
  wanting_lookup_.clear();
  for (auto& [p, t] : connecting_) t->give_back_connection(Transfer::Handle::Reusable);  // its connect closed
  connecting_.clear();
  connect_wakes_.clear();
  curl_multi_cleanup(multi_);
  room_freed();  // its wake-up pair
}

bool CurlMulti::open() noexcept {
  errno = 0;
  watch_first_curl_calloc();  // the handle's own struct (find_wake_numbers)
  CURLM* m = curl_multi_init();
  const int refused = errno;  // what its wake-up pair met, if anything
  const CurlBlock made = first_curl_calloc();
  if (m == nullptr) {
    if (errno == 0) errno = ENOMEM;
    open_errno_ = errno;
    return false;
  }
  // A handle made while no descriptor was free has no wake-up pair:
  // nothing could cut its poll short (a fork, the exit).
  if (curl_multi_wakeup(m) != CURLM_OK) {
    curl_multi_cleanup(m);
    // What its pair met, as it met it; a refusal whose cause was lost is
    // told as no resource in particular (EIO), never guessed.
    errno = open_errno_ = is_resource_errno(refused) ? refused : EIO;
    return false;
  }
  open_errno_ = 0;
  // Its wake-up descriptors, for retire(); the wake-up above is read here.
  wake_ = {};
  // Read no further than the block libcurl asked for the handle (none
  // when its allocator is not the module's, or notes no blocks).
  if (made.block == m) find_wake_numbers(m, made.size, wake_.read, wake_.write);
  if (wake_.read >= 0 && !(identity(wake_.read, wake_.read_id) && identity(wake_.write, wake_.write_id))) wake_ = {};
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kConnectionsPerCache);
  multi_ = m;
  return true;
}

void CurlMulti::close_wake_numbers() noexcept {
  const WakeNumbers w = std::exchange(wake_, {});
  if (w.read < 0) return;
  // Nothing closes them but libcurl's cleanup, which a retired handle never
  // sees; should they name other files all the same, they are not its own.
  std::uint64_t now[2];
  if (!identity(w.read, now) || now[0] != w.read_id[0] || now[1] != w.read_id[1]) return;
  if (w.write != w.read && (!identity(w.write, now) || now[0] != w.write_id[0] || now[1] != w.write_id[1])) return;
  ::close(w.read);
  if (w.write != w.read) ::close(w.write);
  room_freed();
}

void CurlMulti::start(const std::shared_ptr<Transfer>& holder) noexcept {
  Transfer& t = *holder;
  if (t.claimed()) return finish(t, {});  // cancelled before it was started
  hold_back_memory();  // again, once a shortage used it
  t.room.mark = room_mark();
  if (multi_ != nullptr) {
    switch (t.first_step()) {
      case Transfer::Next::Connect: begin_connect(holder); return;
      case Transfer::Next::LookUp:
        if (set_aside_for_lookup(holder)) return;
        return finish(t, t.outcome(CURLE_COULDNT_CONNECT, 0));
      default: break;
    }
  }
  std::optional<HttpError> failed;
  try {
    if (multi_ == nullptr) {
      failed = request_error(HttpError::Kind::Request, t.request.url, 0, "transport set-up failed");
      // Retired for want of memory, or never opened: why it could not be.
      if (const int err = open_errno_ != 0 ? open_errno_ : ENOMEM; is_resource_errno(err)) set_cause(*failed, err);
    } else if (failed = t.prepare(socket_events); !failed && t.stopped()) {
      after_stop(holder);  // its name is looked up first
      return;
    } else if (!failed) {
      // Recorded first: once in the multi handle, the transfer must be
      // found by every later step, and its time-out kept.
      CURL* e = t.easy();
      const auto recorded = active_.emplace(e, holder).first;
      // A connection the module made is handed over now: its handshakes
      // end with its set-up's time, whatever libcurl's timers hold.
      t.watched_until = t.deadline();
      if (const auto& end = t.connect_end(); end && t.handing_socket() && (!t.watched_until || *end < *t.watched_until))
        t.watched_until = *end;
      try {
        if (t.watched_until) deadlines_.emplace(*t.watched_until, e);
      } catch (...) {
        active_.erase(recorded);
        t.watched_until.reset();
        throw;
      }
      const std::uint64_t failures = curl_allocation_failures();
      const CURLMcode rc = curl_multi_add_handle(multi_, e);
      stepped(failures);
      if (rc != CURLM_OK) {
        curl_multi_remove_handle(multi_, e);  // in case it got in half way
        (void)take_out(e);
        if (rc == CURLM_OUT_OF_MEMORY || t.curl_memory_failed())
          failed = t.out_of_memory();
        else
          failed = request_error(HttpError::Kind::Request, t.request.url, 0, "could not add the transfer");
      }
    }
  } catch (const std::bad_alloc&) {
    failed = t.out_of_memory();
  } catch (...) {
    failed.emplace();  // "error sending request", told without the URL
  }
  if (failed) finish(t, std::unexpected(std::move(*failed)));
}

void CurlMulti::drain() noexcept {
  if (multi_ == nullptr) return;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // Read the message before removing the handle: it is invalid afterwards.
    CURL* e = m->easy_handle;
    const CURLcode rc = m->data.result;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    const std::uint64_t failures = curl_allocation_failures();
    curl_multi_remove_handle(multi_, e);
    stepped(failures);
    if (std::shared_ptr<Transfer> holder = take_out(e)) ended(holder, rc, status);
  }
}

void CurlMulti::end(Transfer& t, CURLcode rc) noexcept {
  if (std::shared_ptr<Transfer> holder = take_connecting(t)) {
    t.connect().close();
    ended(holder, rc, 0);
    return;
  }
  if (t.easy() == nullptr) return;
  CURL* e = t.easy();
  std::shared_ptr<Transfer> holder = take_out(e);
  if (!holder) return;
  const std::uint64_t failures = curl_allocation_failures();
  curl_multi_remove_handle(multi_, e);
  stepped(failures, holder.get());
  ended(holder, rc, 0);
}

std::shared_ptr<Transfer> CurlMulti::take_out(CURL* e) noexcept {
  auto it = active_.find(e);
  if (it == active_.end()) return nullptr;
  std::shared_ptr<Transfer> holder = std::move(it->second);
  active_.erase(it);
  if (const auto& d = holder->watched_until) deadlines_.erase({*d, e});
  holder->watched_until.reset();
  if (socket_events.released != nullptr) socket_events.released(socket_events.arg, e);
  return holder;
}

std::optional<Transfer::Clock::time_point> CurlMulti::expire(Transfer::Clock::time_point now) noexcept {
  // Those that finished meanwhile end with their answer, not their
  // time-out.
  drain();
  while (multi_ != nullptr && !deadlines_.empty() && deadlines_.begin()->first <= now) {
    CURL* e = deadlines_.begin()->second;
    if (const auto it = active_.find(e); it != active_.end() && !it->second->expired(now) && it->second->set_up()) {
      // Its set-up's end came after its handshakes were over: watched until
      // its time-out now (the entry moved, nothing allocated).
      Transfer& t = *it->second;
      auto entry = deadlines_.extract(deadlines_.begin());
      t.watched_until = t.deadline();
      if (t.watched_until) {
        entry.value().first = *t.watched_until;
        deadlines_.insert(std::move(entry));
      }
      continue;
    }
    std::shared_ptr<Transfer> holder = take_out(e);
    if (!holder) {
      deadlines_.erase(deadlines_.begin());  // never left behind, but a stray entry must not stop the walk
      continue;
    }
    Transfer& t = *holder;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    ExchangeResult result = t.claimed() ? ExchangeResult{} : t.timed_out(status);
    const std::uint64_t failures = curl_allocation_failures();
    curl_multi_remove_handle(multi_, e);
    stepped(failures);  // its own outcome is made already
    if (t.claimed())
      t.give_back_connection(Transfer::Handle::Spent);
    else
      finish(t, std::move(result));
  }
  // Connects whose next address is due, or whose time-out ran out.
  while (!connect_wakes_.empty() && connect_wakes_.begin()->first <= now) {
    Transfer& t = *connect_wakes_.begin()->second;
    connect_wakes_.erase(connect_wakes_.begin());
    t.connect_wake.reset();
    if (const auto& end = t.connect_end(); !end || now < *end) {
      t.connect().on_due(now);
      connect_moved(t);
      continue;
    }
    std::shared_ptr<Transfer> holder = take_connecting(t);
    if (!holder) continue;
    t.connect().close();
    // A descriptor refused on the way is why it ran out.
    if (const int err = t.connect().resource_errno(); is_descriptor_errno(err)) t.refused(err);
    if (t.claimed())
      t.give_back_connection(Transfer::Handle::Spent);
    else
      finish(t, t.timed_out(0));
  }
  return first_deadline();
}

void CurlMulti::after_stop(const std::shared_ptr<Transfer>& holder) noexcept {
  Transfer& t = *holder;
  switch (t.next_step()) {
    case Transfer::Next::Again:
      t.restart(false);
      start(holder);
      return;
    case Transfer::Next::Connect:
      begin_connect(holder);
      return;
    case Transfer::Next::LookUp:
      if (set_aside_for_lookup(holder)) return;
      break;
    case Transfer::Next::Fail: break;
  }
  finish(t, t.outcome(CURLE_COULDNT_CONNECT, 0));
}

bool CurlMulti::set_aside_for_lookup(const std::shared_ptr<Transfer>& holder) noexcept {
  try {
    wanting_lookup_.push_back(holder);
    return true;
  } catch (...) {
    holder->refused(ENOMEM);  // no memory to set it aside: it fails as memory
    return false;
  }
}

void CurlMulti::begin_connect(const std::shared_ptr<Transfer>& holder) noexcept {
  Transfer& t = *holder;
  try {
    const std::vector<PeerAddress> addresses = t.connect_addresses();
    connecting_.emplace(&t, holder);
    Connect::Watcher watcher = connect_watcher;
    watcher.who = &t;
    try {
      const Transfer::Clock::time_point now = Transfer::Clock::now();
      t.connect().start(addresses, now, watcher, t.begin_connect(now));
    } catch (...) {
      connecting_.erase(&t);
      throw;
    }
  } catch (...) {
    t.refused(ENOMEM);
    finish(t, t.outcome(CURLE_COULDNT_CONNECT, 0));
    return;
  }
  connect_moved(t);
}

std::shared_ptr<Transfer> CurlMulti::take_connecting(Transfer& t) noexcept {
  const auto it = connecting_.find(&t);
  if (it == connecting_.end()) return nullptr;
  std::shared_ptr<Transfer> holder = std::move(it->second);
  connecting_.erase(it);
  if (t.connect_wake) connect_wakes_.erase({*t.connect_wake, &t});
  t.connect_wake.reset();
  return holder;
}

void CurlMulti::connect_moved(Transfer& t) noexcept {
  Connect& c = t.connect();
  if (c.state() == Connect::State::Connecting) {
    // Woken for its next address, or the end of its set-up's time (its
    // time-out at the latest), whichever comes first.
    std::optional<Transfer::Clock::time_point> wake = c.next_due();
    if (const auto& d = t.connect_end(); d && (!wake || *d < *wake)) wake = *d;
    if (wake == t.connect_wake) return;
    if (t.connect_wake) connect_wakes_.erase({*t.connect_wake, &t});
    t.connect_wake.reset();
    if (!wake) return;
    try {
      connect_wakes_.emplace(*wake, &t);
      t.connect_wake = wake;
      return;
    } catch (...) {
      t.connect().close();  // no memory to keep its time: it fails as memory
      t.refused(ENOMEM);
    }
  }
  std::shared_ptr<Transfer> holder = take_connecting(t);
  if (!holder) return;
  if (c.state() == Connect::State::Connected) {
    const int fd = c.take();
    t.restart(false);
    t.connected(fd, c.winner());
    start(holder);
    return;
  }
  t.connect_failed();
  ended(holder, CURLE_COULDNT_CONNECT, 0);
}

void CurlMulti::connect_ready(void* who, int fd) noexcept {
  const auto it = connecting_.find(static_cast<Transfer*>(who));
  if (it == connecting_.end()) return;
  Transfer& t = *it->first;
  t.connect().on_writable(fd, Transfer::Clock::now());
  connect_moved(t);
}

void CurlMulti::check_connects(Transfer::Clock::time_point now) noexcept {
  if (connecting_.empty()) return;
  std::vector<Transfer*> each;
  try {
    each.reserve(connecting_.size());
    for (const auto& [t, holder] : connecting_) each.push_back(t);
  } catch (...) {
    return;  // no memory for the list: their time-outs still end them
  }
  for (Transfer* t : each) {
    if (!connecting_.contains(t)) continue;
    t->connect().check(now);
    connect_moved(*t);
  }
}

void CurlMulti::connects_ready(const curl_waitfd* fds, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    for (const auto& [t, holder] : connecting_) {
      bool mine = false;
      t->connect().each([&](int fd) { mine = mine || fd == fds[i].fd; });
      if (mine) {
        connect_ready(t, fds[i].fd);  // may take it out of connecting_: the walk ends here
        break;
      }
    }
  }
}

void CurlMulti::ended(const std::shared_ptr<Transfer>& holder, CURLcode rc, long status) noexcept {
  Transfer& t = *holder;
  if (t.claimed()) {
    // Cancelled (completed already): nothing more to tell. Its handle is
    // kept, unless libcurl failed with it on its own.
    t.give_back_connection(rc == CURLE_OK || rc == CURLE_ABORTED_BY_CALLBACK ? Transfer::Handle::Reusable
                                                                             : Transfer::Handle::Spent);
    return;
  }
  // Nothing of it goes again: what libcurl made of it cannot be trusted.
  if (t.curl_memory_failed()) return finish(t, std::unexpected(t.out_of_memory()));
  if (rc == CURLE_OPERATION_TIMEDOUT && !t.stopped()) {
    // libcurl's own time-out (the call's, or the set-up's): told in the
    // words the module's own would use, its time counted from the
    // exchange's start rather than libcurl's last attempt.
    finish(t, t.timed_out(status));
    return;
  }
  if (t.stale_connection() && rc == CURLE_ABORTED_BY_CALLBACK) {
    // Its kept connection had bytes waiting: nothing was sent, it goes
    // again on a fresh one.
    t.restart(true);
    start(holder);
    return;
  }
  if (rc != CURLE_OK && t.stopped()) {
    after_stop(holder);
    return;
  }
  if (rc != CURLE_OK && wants_room_for(t, rc)) {
    t.room.rc = rc;
    t.room.status = status;
    try {
      wanting_room_.push_back(holder);
      return;
    } catch (...) {
      // No memory to set it aside: its failure stands.
    }
  }
  finish(t, t.outcome(rc, status));
}

bool CurlMulti::wants_room_for(const Transfer& t, CURLcode rc) noexcept {
  return !t.room.retried && is_descriptor_errno(t.failure_errno(rc));
}

bool CurlMulti::set_aside(const std::shared_ptr<Transfer>& t, std::uint64_t mark) noexcept {
  t->room.mark = mark;
  t->room.rc = CURLE_FAILED_INIT;  // should no room be made: never started
  try {
    wanting_room_.push_back(t);
    return true;
  } catch (...) {
    return false;
  }
}

void CurlMulti::resume(const std::shared_ptr<Transfer>& holder, std::uint64_t mark) noexcept {
  Transfer& t = *holder;
  if (t.claimed()) {
    finish(t, {});
  } else if (mark <= t.room.mark || t.expired()) {
    // Nothing freed since its attempt began, or its time-out ran out while
    // it waited: what its attempt met stands.
    finish(t, t.outcome(t.room.rc, t.room.status));
  } else {
    t.room.retried = true;
    t.restart(false);
    start(holder);
  }
}

void CurlMulti::looked_up(const std::shared_ptr<Transfer>& holder, LookupResult result,
                          std::uint64_t mark) noexcept {
  Transfer& t = *holder;
  if (t.claimed()) return finish(t, {});
  if (t.expired()) return finish(t, std::unexpected(t.lookup_timed_out()));
  if (result.found) {
    // Moved, not copied: there may be no memory for a copy here.
    switch (t.looked_up(std::move(result.entry), result.made)) {
      case Transfer::Next::Connect: begin_connect(holder); return;
      case Transfer::Next::LookUp:
        if (set_aside_for_lookup(holder)) return;
        break;
      default:
        t.restart(false);
        start(holder);
        return;
    }
  }
  if (is_resource_errno(result.refused)) {
    t.refused(result.refused);
    if (is_descriptor_errno(result.refused) && !t.room.retried) {
      // As an attempt refused a descriptor: it goes again once room is made.
      t.room.mark = mark;
      t.room.rc = t.lookup_code();
      t.room.status = 0;
      try {
        wanting_room_.push_back(holder);
        return;
      } catch (...) {
        // No memory to set it aside: its failure stands.
      }
    }
  }
  // libcurl's own words for the attempt it stopped: "Could not resolve
  // host" (or proxy), with what was refused, if anything.
  finish(t, t.outcome(t.lookup_code(), 0));
}

void CurlMulti::stepped(std::uint64_t before, Transfer* also) noexcept {
  if (curl_allocation_failures() == before) return;
  for (auto& [easy, t] : active_) t->mark_curl_memory_failed();
  if (also != nullptr) also->mark_curl_memory_failed();
}

void CurlMulti::finish(Transfer& t, ExchangeResult result) noexcept {
  t.give_back_connection(result ? Transfer::Handle::Reusable : Transfer::Handle::Spent);
  t.complete({}, std::move(result));
}

void CurlMulti::retire() noexcept {
  multi_ = nullptr;  // left for good, with what libcurl holds in it
  open_errno_ = ENOMEM;
  // No one calls into it again, nor wakes it: its wake-up descriptors are
  // no one's now.
  close_wake_numbers();
  auto failing = std::move(active_);
  active_.clear();
  deadlines_.clear();
  for (auto& [easy, t] : failing) {
    HttpError error = t->out_of_memory();
    t->give_back_connection(Transfer::Handle::Stuck);
    t->complete({}, std::unexpected(std::move(error)));
  }
  // Those connecting would go again into a handle that is no more.
  auto connecting = std::move(connecting_);
  connecting_.clear();
  connect_wakes_.clear();
  for (auto& [p, t] : connecting) {
    t->connect_wake.reset();
    finish(*t, std::unexpected(t->out_of_memory()));  // its connect closed with it
  }
}

}  // namespace veltrane::core
