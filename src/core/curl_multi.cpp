#include "core/curl_multi.hpp"

#include <algorithm>
#include <cerrno>

#include "core/connection.hpp"
#include "core/curl_memory.hpp"
#include "core/room_mark.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace {
// A transfer has one kept connection; a stale one is closed as soon as its
// replacement is open.
constexpr long kConnectionsPerCache = 1;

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
  CURLM* m = curl_multi_init();
  const int refused = errno;  // what its wake-up pair met, if anything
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
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kConnectionsPerCache);
  multi_ = m;
  return true;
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
  CURLM* m = std::exchange(multi_, nullptr);
  open_errno_ = ENOMEM;
  auto failing = std::move(active_);
  active_.clear();
  deadlines_.clear();
  if (m != nullptr) {
    // libcurl cleans the handle up itself: its transfers are taken out,
    // then the handle goes, its wake-up descriptors and its memory with it.
    // A socket libcurl closes meanwhile goes through its connection's close
    // callback, which forgets it (Connection::on_close_socket), so that
    // nothing below closes its number again. Its driver hears nothing more
    // of it: no socket to watch, no time-out to arm.
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, t] : failing) curl_multi_remove_handle(m, easy);
    curl_multi_cleanup(m);
    room_freed();  // its wake-up descriptors
  }
  // What the connections' records still hold (libcurl left it open) is
  // closed by hand now (Transfer::Handle::Stuck).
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
