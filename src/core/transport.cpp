#include "core/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/body_buffers.hpp"
#include "core/curl_memory.hpp"
#include "core/lent_pools.hpp"
#include "core/threads.hpp"
#include "core/trusted_roots.hpp"
#include "core/url.hpp"
#include "json/utf8.hpp"

namespace veltrane::core {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<ExchangeSignature>;

// ---- small helpers -----------------------------------------------------------

namespace {
bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}
}  // namespace

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_tls_library();  // before libcurl initialises OpenSSL
    init_curl_with_counted_memory();
    prepare_tls();
  });
}

// ---- one transfer ------------------------------------------------------------------

namespace {

// The awaiting side's executor, with outstanding work tracked.
using TrackedExecutor = asio::any_io_executor;

struct Op : std::enable_shared_from_this<Op> {
  // Boost 1.81's any_completion_handler must not be move-assigned (its move
  // assignment wraps the handler in itself): construct it in place.
  // `e` is made never-blocking here, once: the completion is handed to it
  // with no copy of it made on the way (see post_completion).
  Op(HttpRequest r, Handler h, asio::any_io_executor e)
      : request(std::move(r)), handler(std::move(h)), ex(asio::require(std::move(e), asio::execution::blocking.never)) {}

  HttpRequest request;
  Handler handler;
  std::optional<TrackedExecutor> ex;
  // The outcome on its way to the handler (post_completion).
  std::optional<std::pair<boost::system::error_code, ExchangeResult>> outcome;
  // Set only when the outcome could not be posted even with the memory held
  // back for that: the operation is kept for good rather than dropped.
  std::shared_ptr<Op> undelivered;
  // Set by whichever side completes the handler first: the exchange thread
  // with the answer, or the cancellation handler with operation_aborted.
  std::atomic<bool> claimed{false};

  // Transport-thread state.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Response response;
  bool head_done = false;  // the final answer's header block has ended
  // A head-only request ended the transfer at the end of a 2xx head (the
  // header callback refused the blank line); `head_status` is that status.
  bool stopped_at_head = false;
  long head_status = 0;
  bool reserved = false;
  std::size_t declared = 0;  // the body's length as its head announced it; 0 when unknown
  // The body is checked for UTF-8 a piece at a time, while the bytes are
  // fresh in the cache and while a blocking caller would only wait for the
  // next ones.
  json::Utf8Progress utf8;
  // The pooled connection picked for this transfer had bytes (or its end)
  // waiting before the request went out: the transfer was stopped unsent
  // and goes again on a new connection.
  bool stale_connection = false;
  bool fresh_connect = false;
  // A local resource ran out on the way of this transfer (a socket or a
  // descriptor could not be made): the errno, told in the error's text.
  int resource_errno = 0;
  // No descriptor was left for it once already: idle lent pools were
  // closed and it went again (it goes again only once). `wants_room`: the
  // borrower of a lent pool is to close them before it goes again.
  bool room_retried = false;
  bool wants_room = false;
  // libcurl's failed allocations when the transfer was handed to it: an
  // out-of-memory result is memory only when they grew meanwhile.
  std::uint64_t alloc_failures = 0;
  Transport::Impl* owner = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Address space held back for the moment memory runs out (a few MB, never
// touched): delivering an outcome takes a few hundred bytes, and an outcome
// that cannot be delivered must not drop its handler, which would leave
// the call waiting for ever, or, for a coroutine, end the process (Asio
// posts the destruction of a coroutine whose handler is dropped, and that
// post fails too). Given back to the system when a post fails, and taken
// again by a later transfer.
constexpr std::size_t kHeldBack = std::size_t{4} << 20;
std::atomic<void*> g_held_back{nullptr};

void hold_back_memory() noexcept {
  if (g_held_back.load(std::memory_order_relaxed) != nullptr) return;
  void* p = ::mmap(nullptr, kHeldBack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  void* none = nullptr;
  if (!g_held_back.compare_exchange_strong(none, p)) ::munmap(p, kHeldBack);
}

bool give_back_held_memory() noexcept {
  void* p = g_held_back.exchange(nullptr);
  if (p == nullptr) return false;
  ::munmap(p, kHeldBack);
  return true;
}

// Posts the handler's completion to its own executor. The slot is cleared
// there, on the awaiting side, before the handler runs. The handler, the
// outcome and the tracked executor stay in the operation until they are
// taken there, so that:
// - once the step is queued, this thread touches the awaiting side's
//   executor no more: the step may run at once, and its side may then stop
//   and destroy its context (a blocking call's thread ending, a runtime
//   going). The executor, never-blocking already, is handed the step with
//   no copy of it made, and the work it tracks ends in the step itself;
// - a post that fails for want of memory drops none of them: it is tried
//   again once the memory held back is given back, and should that fail
//   too, the operation is kept for good (its caller then waits).
void post_completion(Op& op, boost::system::error_code ec, ExchangeResult result) {
  op.outcome.emplace(ec, std::move(result));
  std::shared_ptr<Op> self = op.shared_from_this();
  for (;;) {
    try {
      op.ex->execute([self] {
        Op& o = *self;
        auto slot = asio::get_associated_cancellation_slot(o.handler);
        if (slot.is_connected()) slot.clear();
        Handler h(std::move(o.handler));
        auto [code, r] = std::move(*o.outcome);
        o.outcome.reset();
        // The handler's own work keeps its context going from here.
        o.ex.reset();
        std::move(h)(code, std::move(r));
      });
      return;
    } catch (const std::bad_alloc&) {
      if (give_back_held_memory()) continue;
      op.undelivered = std::move(self);
      return;
    }
  }
}

HttpError request_error(HttpError::Kind kind, const std::string& url, int code, std::string detail) {
  return HttpError{kind, redact_userinfo(url), code, std::move(detail)};
}

// What ran out, as the error's text tells it ("Too many open files").
std::string resource_cause(int err) { return std::generic_category().message(err); }

bool is_resource_errno(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool is_descriptor_errno(int err) noexcept { return err == EMFILE || err == ENFILE; }

// Names what ran out in `error`, keeping its kind (memory or descriptors).
void set_cause(HttpError& error, int err) {
  error.cause = resource_cause(err);
  error.cause_errno = err;
}

// The error of a request that memory ran out for (MemoryError). With no
// memory left even for its text, it is told without the URL.
HttpError no_memory_error(HttpError::Kind kind, const std::string& url, int code) noexcept {
  try {
    HttpError error = request_error(kind, url, code, {});
    set_cause(error, ENOMEM);
    return error;
  } catch (...) {
    HttpError error;
    error.kind = kind;
    error.curl_code = code;
    error.cause_errno = ENOMEM;
    return error;
  }
}

HttpError resource_error(const Op& op, int code) {
  const int err = op.resource_errno != 0 ? op.resource_errno : EMFILE;
  HttpError error = request_error(HttpError::Kind::Request, op.request.url, code, resource_cause(err));
  set_cause(error, err);
  return error;
}

}  // namespace

// ---- the exchange thread's side ---------------------------------------------------------

// Everything below runs on the transport's exchange thread (threads.hpp):
// libcurl's multi interface in its socket form, with the sockets and the
// timeout that libcurl asks for watched by that thread's io_context. Many
// transports share one thread; each has its own multi handle, so its own
// connection pool.
class Transport::Impl : public std::enable_shared_from_this<Transport::Impl> {
 public:
  Impl(TransportConfig c, asio::io_context::executor_type ex)
      : config(std::move(c)), ex_(std::move(ex)), timer_(ex_) {}

  ~Impl() {
    // Closing the connections goes into libcurl and OpenSSL: on a caller's
    // thread, through the caller gate; at the very end of exit, not at all
    // (whatever is left goes with the process).
    if (caller_gate_closed_for_exit()) return;
    GatePass pass;
    // Whatever is still here was abandoned: handlers are destroyed, not called.
    for (auto& [easy, op] : active_) {
      curl_multi_remove_handle(multi_, easy);
      release_easy(*op);
    }
    active_.clear();
    for (CURL* e : free_easy_) curl_easy_cleanup(e);
    if (multi_) curl_multi_cleanup(multi_);  // closes the pooled connections
    for (auto& [fd, sock] : sockets_) forget(*sock);
  }

  // `lent`: a pool lent to blocking calls, whose borrower drives it itself
  // (drive_lent) on its own thread, with
  // no exchange thread watching its sockets; its multi handle is made now,
  // so that a pool that cannot be made is never lent. A shared pool makes
  // its own with its first transfer: a client that only makes blocking
  // calls never holds one (nor its wake-up pair of descriptors).
  bool init(bool lent = false) {
    lent_ = lent;
    const std::uint64_t hint = std::max<std::uint64_t>(config.pool_size, config.max_concurrent);
    maxconnects_ = static_cast<long>(std::clamp<std::uint64_t>(hint, 1, kMaxConnects));
    return !lent || make_multi();
  }

  bool make_multi() {
    GatePass pass;  // a lent pool's is made on its caller's thread
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxconnects_);
    if (lent_) return true;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return true;
  }

  const asio::io_context::executor_type& executor() const noexcept { return ex_; }

  // Runs `f` on the exchange thread: at once when called there (a request
  // coroutine of this transport's client), else queued to it.
  template <class F>
  void on_thread(F f) {
    if (ex_.running_in_this_thread()) {
      f();
    } else {
      asio::post(ex_, std::move(f));
    }
  }

  void submit(const std::shared_ptr<Op>& op) {
    if (starting_here() && !ex_.running_in_this_thread() && exchange_idle(ex_) && drive_.try_lock()) {
      // A request started on its caller's thread while the exchange thread
      // sleeps: hand it to libcurl from here, so that the exchange thread
      // wakes only for the answer.
      std::lock_guard lock(drive_, std::adopt_lock);
      if (!stopping_) {
        start_here(op);
        return;
      }
    }
    on_thread([self = shared_from_this(), op] {
      std::lock_guard lock(self->drive_);
      if (self->stopping_) {
        if (!op->claimed.exchange(true))
          post_completion(*op, {}, std::unexpected(request_error(HttpError::Kind::Request, op->request.url, 0,
                                                                 "connection pool is shut down")));
        return;
      }
      self->start(op);
    });
  }

  // Runs one transfer to its end on the calling thread, which sleeps in
  // libcurl's poll while it waits: no other thread is woken. The outcome is
  // posted to the operation's executor like any other. Only for a pool made
  // with init(true), used by one thread. Says whether the pool can be lent
  // again (no transfer was left inside it).
  //
  // Each step, the wait for the answer included, passes the caller gate
  // (threads.hpp): across a fork no step is half done, and once the process
  // exits the transfer stops at its next step, for good.
  bool drive_lent(const std::shared_ptr<Op>& op) {
    for (bool started = false;;) {
      if (op->wants_room) {
        // No descriptor was left for it: idle pools are closed (outside
        // the gate, since that waits for an exchange thread) and it goes
        // once more.
        op->wants_room = false;
        close_idle_pools_for_room();
        started = false;
      }
      GatePass pass;
      if (!started) {
        started = true;
        start(op);
      }
      int running = 0;
      try {
        curl_multi_perform(multi_, &running);
        drain_messages();
      } catch (...) {
        // Out of memory while finishing: the transfer fails below.
      }
      if (op->claimed.load()) return active_.empty();
      if (op->wants_room) continue;
      if (running == 0 && !op->easy) {
        fail(*op, request_error(HttpError::Kind::Request, op->request.url, 0, "transfer lost"));
        return active_.empty();
      }
      GateWait waiting(&Impl::wake_poll, multi_);
      if (!waiting.closing()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Cuts a caller's poll short when the gate closes.
  static void wake_poll(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

  void cancel(const std::shared_ptr<Op>& op) {
    on_thread([self = shared_from_this(), op] {
      std::lock_guard lock(self->drive_);
      if (!self->stopping_) self->remove(*op);
    });
  }

  // Stops taking transfers and abandons the pending ones; the multi handle
  // and the pool go with the last reference.
  void shutdown() {
    on_thread([self = shared_from_this()] {
      std::lock_guard lock(self->drive_);
      if (self->stopping_) return;
      self->stopping_ = true;
      self->timer_.cancel();
      for (auto& [easy, op] : self->active_) {
        curl_multi_remove_handle(self->multi_, easy);
        self->release_easy(*op);
      }
      self->active_.clear();
      self->lender_.close_idle();
    });
  }

  TransportConfig config;

 private:
  static constexpr std::uint64_t kMaxConnects = 1 << 16;

  // One socket that libcurl wants watched. The reactor watches a duplicate
  // descriptor of our own, never libcurl's: libcurl may close a socket
  // without telling us (one it was still connecting when its transfer went)
  // and say it no longer wants it watched only afterwards, when its number
  // may already name another descriptor, someone else's or one watched
  // here. Letting go of our duplicate touches only what is ours; it also
  // keeps such a socket open until then.
  struct Socket {
    explicit Socket(const asio::io_context::executor_type& ex) : sd(ex) {}
    asio::posix::stream_descriptor sd;  // the duplicate
    int want = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;  // libcurl is done with it; waits still queued must not act
  };

  // Stops watching: the duplicate goes; libcurl's socket is libcurl's.
  static void forget(Socket& sock) {
    sock.gone = true;
    boost::system::error_code ignored;
    sock.sd.cancel(ignored);
    if (sock.sd.is_open()) {
      const int mine = sock.sd.release();
      if (mine >= 0) ::close(mine);
    }
  }

  // Never refuses: a refusal (-1) would make libcurl give up on the socket
  // and leave the transfer watched by nothing, neither its sockets nor its
  // time-out ever completing it. A socket that cannot be watched (no
  // descriptor left for the duplicate, no memory) fails its transfer
  // instead, from the next step of this thread.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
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
      if (it == self->sockets_.end()) {
        auto sock = std::make_shared<Socket>(self->ex_);
        const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mine < 0) {
          failed = errno;
        } else {
          boost::system::error_code ec;
          sock->sd.assign(mine, ec);
          if (ec) {
            ::close(mine);
            failed = ec.value() != 0 ? ec.value() : EIO;
          } else {
            it = self->sockets_.emplace(fd, std::move(sock)).first;
          }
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
  void fail_unwatched(CURL* easy, int err) noexcept {
    void* priv = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK || priv == nullptr)
      return;  // not a transfer of ours: libcurl's own time-out still ends it
    auto* op = static_cast<Op*>(priv);
    if (op->resource_errno == 0) op->resource_errno = err;
    try {
      asio::post(ex_, [self = shared_from_this(), easy] {
        std::lock_guard lock(self->drive_);
        if (self->stopping_) return;
        auto found = self->active_.find(easy);
        if (found == self->active_.end()) return;
        std::shared_ptr<Op> holder = found->second;
        Op& o = *holder;
        self->remove(o);
        if (self->retry_for_room(holder)) return;
        self->fail(o, resource_error(o, CURLE_COULDNT_CONNECT));
      });
    } catch (...) {
      // No memory for the step: the transfer still ends by its time-out.
    }
  }

  // Waits for what libcurl wants of the socket, once per direction.
  void arm(const std::shared_ptr<Socket>& sock, curl_socket_t fd) {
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

  void ready(const std::shared_ptr<Socket>& sock, curl_socket_t fd, int event) {
    if (stopping_) return;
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

  void act(curl_socket_t fd, int event) {
    if (!multi_) return;  // retired (see retire_multi); the next transfer makes one
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi_, fd, event, &running);
    if (rc == CURLM_OUT_OF_MEMORY) return retire_multi();
    try {
      drain_messages();
    } catch (...) {
      // Out of memory while finishing a transfer; the others carry on.
    }
  }

  // libcurl that runs out of memory in the middle of a step of its socket
  // interface stops there, and may leave the multi handle broken: a socket
  // it wanted watched by nothing and its timer not set again (its transfer
  // would wait for ever, past its time-out), or, in 7.88, a table of its
  // own freed but still in use (the next call that touches it divides by
  // zero). Such a handle is never called again: its transfers fail as
  // memory that ran out, its connections are closed here, and the pool
  // makes a new one for its next transfer. What libcurl holds in the old
  // one stays where it is (a few KB and its wake-up pair of descriptors).
  void retire_multi() noexcept {
    multi_ = nullptr;
    timer_.cancel();
    timer_armed_ = false;
    ++timer_generation_;
    for (auto& [fd, sock] : sockets_) forget(*sock);
    sockets_.clear();
    for (auto& [fd, conn] : conns_) ::close(fd);
    conns_.clear();
    by_key_.clear();
    auto failing = std::move(active_);
    active_.clear();
    for (auto& [easy, op] : failing) {
      op->easy = nullptr;  // stays in the old handle, untouched
      const HttpError::Kind kind = op->head_done ? HttpError::Kind::Body : HttpError::Kind::Request;
      try {
        fail(*op, no_memory_error(kind, op->request.url, CURLE_OUT_OF_MEMORY));
      } catch (...) {
        // No memory to post the outcome either.
      }
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->in_start_here_) {
      // On the caller's thread (start_here), nothing may be left for the
      // exchange thread that would wake it before the answer: a zero
      // time-out is served right after, here; a timer still armed fires
      // no later than the new time-out asks (an early look is harmless),
      // and only a later one is re-armed.
      if (timeout_ms == 0) {
        self->start_here_kick_ = true;
        return 0;
      }
      if (timeout_ms < 0) return 0;
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (self->timer_armed_ && self->timer_.expiry() <= due) return 0;
    }
    if (timeout_ms < 0) {
      self->timer_.cancel();
      self->timer_armed_ = false;
      return 0;
    }
    if (timeout_ms == 0) {
      // libcurl must not be called back from inside its own call; a posted
      // step costs far less than arming a timer that has already expired.
      self->timer_.cancel();
      self->timer_armed_ = false;
      if (self->timeout_posted_) return 0;
      self->timeout_posted_ = true;
      asio::post(self->ex_, [self = self->weak_from_this()] {
        auto impl = self.lock();
        if (!impl) return;
        std::lock_guard lock(impl->drive_);
        impl->timeout_posted_ = false;
        if (!impl->stopping_) impl->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_armed_ = true;
    const std::uint64_t armed = ++self->timer_generation_;
    self->timer_.async_wait([self = self->weak_from_this(), armed](boost::system::error_code ec) {
      auto impl = self.lock();
      if (!impl) return;
      std::lock_guard lock(impl->drive_);
      if (impl->timer_generation_ == armed) impl->timer_armed_ = false;
      if (ec || impl->stopping_) return;
      impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* op = static_cast<Op*>(user);
    const std::size_t len = size * n;
    try {
      if (!op->reserved) {
        op->reserved = true;
        curl_off_t expected = -1;
        if (curl_easy_getinfo(op->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
            expected > 0 && op->response.body.empty())
          op->declared = static_cast<std::size_t>(expected);
      }
      // Room as the bytes come: the announced length only bounds it (a
      // server may announce more than it sends).
      make_body_room(op->response.body, len, op->declared);
      op->response.body.append(data, len);
      op->utf8.more(op->response.body);
    } catch (const std::bad_alloc&) {
      // No room for the body: the transfer fails, and its error says that
      // memory ran out (MemoryError), not the network.
      op->resource_errno = ENOMEM;
      return 0;
    } catch (...) {
      return 0;  // no exception crosses libcurl: the transfer fails instead
    }
    return len;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* op = static_cast<Op*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new answer head: informational answers and a proxy's CONNECT
      // answer come before the final one.
      op->response.headers.clear();
      op->head_done = false;
    } else if (line == "\r\n" || line == "\n") {
      op->head_done = true;
      if (op->request.head_only_on_success) {
        // An informational head (1xx) is followed by another head; any
        // other status has its body read, since that is its message.
        long status = 0;
        curl_easy_getinfo(op->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status <= 299) {
          op->stopped_at_head = true;
          op->head_status = status;
          return 0;  // a short count ends the transfer here: the body is never read
        }
      }
    } else if (!op->head_done) {
      try {
        op->response.headers.add_line(line);
      } catch (const std::bad_alloc&) {
        op->resource_errno = ENOMEM;
        return 0;
      } catch (...) {
        return 0;
      }
    }
    return len;
  }

  // Before a request goes out on a connection. A connection that served an
  // earlier answer must be silent now: bytes waiting on it were not asked
  // for by this request (a server's unsolicited "408" before it closes, a
  // stray answer), and reading them as its answer would hand every later
  // answer on that connection to the request after the one that asked.
  // libcurl's own check before reuse only looks for the peer's close.
  static int on_prereq(void* user, char* primary_ip, char*, int primary_port, int local_port) {
    auto* op = static_cast<Op*>(user);
    try {
      Impl& self = *op->owner;
      const curl_socket_t fd = self.find_connection(conn_key(primary_ip, primary_port, local_port));
      if (fd == CURL_SOCKET_BAD) return CURL_PREREQFUNC_OK;
      Conn& conn = self.conns_[fd];
      if (!conn.served) {  // a new connection
        conn.served = true;
        return CURL_PREREQFUNC_OK;
      }
      pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
      if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return CURL_PREREQFUNC_OK;
      // Nothing was sent: end the connection (so the pool cannot offer it
      // again) and send the request anew on a fresh one.
      ::shutdown(fd, SHUT_RDWR);
      op->stale_connection = true;
      return CURL_PREREQFUNC_ABORT;
    } catch (...) {
      return CURL_PREREQFUNC_OK;
    }
  }

  // A connection is known by its peer's address and its own port, as
  // libcurl names it before a request.
  static std::string conn_key(std::string_view ip, int port, int local_port) {
    std::string key(ip);
    key += ' ';
    key += std::to_string(port);
    key += ' ';
    key += std::to_string(local_port);
    return key;
  }

  static std::string socket_key(curl_socket_t fd) {
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      return {};
    char ip[INET6_ADDRSTRLEN] = {};
    int port = 0, local_port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      port = ntohs(a->sin_port);
      local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      port = ntohs(a->sin6_port);
      local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    } else {
      return {};
    }
    return conn_key(ip, port, local_port);
  }

  // The socket of the connection named `key`; the keys of connections that
  // were still connecting when last looked at are filled in first.
  curl_socket_t find_connection(const std::string& key) {
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    for (auto& [fd, conn] : conns_) {
      if (!conn.key.empty()) continue;
      conn.key = socket_key(fd);
      if (!conn.key.empty()) by_key_[conn.key] = fd;
    }
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    return CURL_SOCKET_BAD;
  }

  // libcurl's own socket, but with the reason kept when none can be made
  // (no descriptor left), and closed on exec.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* op = static_cast<Op*>(user);
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) {
      if (is_resource_errno(errno)) op->resource_errno = errno;
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_sockopt(void* user, curl_socket_t fd, curlsocktype) {
    auto* self = static_cast<Impl*>(user);
    // A new socket under a number still watched here: the socket watched
    // under it before was closed without a word.
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      forget(*it->second);
      self->sockets_.erase(it);
    }
    try {
      self->conns_[fd] = Conn{};
    } catch (...) {
    }
    return CURL_SOCKOPT_OK;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    if (auto it = self->conns_.find(fd); it != self->conns_.end()) {
      if (!it->second.key.empty()) self->by_key_.erase(it->second.key);
      self->conns_.erase(it);
    }
    // Watched no more once closed, whatever libcurl says later.
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      forget(*it->second);
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

  CURL* take_easy() {
    if (!free_easy_.empty()) {
      CURL* e = free_easy_.back();
      free_easy_.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  void release_easy(Op& op) {
    if (op.header_list) {
      curl_slist_free_all(op.header_list);
      op.header_list = nullptr;
    }
    if (!op.easy) return;
    if (free_easy_.size() < 512) {
      curl_easy_reset(op.easy);
      try {
        free_easy_.push_back(op.easy);
      } catch (...) {
        curl_easy_cleanup(op.easy);  // no room to keep it
      }
    } else {
      curl_easy_cleanup(op.easy);
    }
    op.easy = nullptr;
  }

  // Ends a transfer that is in no multi handle with `error`. Throws only
  // when the completion cannot be posted.
  void fail(Op& op, HttpError error) {
    if (op.easy) {
      // A handle whose transfer failed is not used again: libcurl may leave
      // one that ran out of memory half way in a state that a reset does
      // not clear (the next transfer on it took its answer for an empty
      // one).
      curl_easy_cleanup(op.easy);
      op.easy = nullptr;
    }
    release_easy(op);
    if (!op.claimed.exchange(true)) post_completion(op, {}, std::unexpected(std::move(error)));
  }

  // Hands the transfer to libcurl. Whatever fails on the way fails the
  // transfer through fail() (memory that ran out, for a handle, a copy of an
  // option or the transfer's place in active_, as MemoryError), and leaves
  // nothing half done: the handle joins the multi handle last, once the
  // transfer is recorded, and leaves active_ again should libcurl refuse it.
  // Throws only when not even the failure can be delivered (no memory to
  // post it).
  void start(const std::shared_ptr<Op>& holder) {
    Op& op = *holder;
    if (op.claimed.load()) return;  // cancelled before it was started
    hold_back_memory();  // again, once a shortage used it
    std::optional<HttpError> failed;
    try {
      failed = add_transfer(holder);
    } catch (const std::bad_alloc&) {
      failed = no_memory_error(HttpError::Kind::Request, op.request.url, CURLE_OUT_OF_MEMORY);
    } catch (...) {
      failed.emplace();  // "error sending request", told without the URL
    }
    if (failed) fail(op, std::move(*failed));
  }

  // start()'s work: the transfer's handle set up and added, or the error
  // that fails it. Nothing in the multi handle when it throws.
  std::optional<HttpError> add_transfer(const std::shared_ptr<Op>& holder) {
    Op& op = *holder;
    const auto& req = op.request;
    if (!multi_) {
      errno = 0;
      bool made = make_multi();
      // No descriptor for its wake-up pair: idle lent pools make room.
      if (!made && is_descriptor_errno(errno) && close_idle_pools_for_room()) {
        errno = 0;
        made = make_multi();
      }
      if (!made) {
        const int err = errno;
        HttpError error = request_error(HttpError::Kind::Request, req.url, 0, "transport set-up failed");
        if (is_resource_errno(err)) set_cause(error, err);
        return error;
      }
    }
    // libcurl fails for want of memory alone here: a handle it cannot make,
    // an option it cannot copy.
    op.alloc_failures = curl_allocation_failures();
    CURL* e = take_easy();
    if (!e) return no_memory_error(HttpError::Kind::Request, req.url, CURLE_OUT_OF_MEMORY);
    op.easy = e;
    bool copied = true;
    auto copy = [&](CURLoption option, const char* text) {
      if (curl_easy_setopt(e, option, text) == CURLE_OUT_OF_MEMORY) copied = false;
    };
    copy(CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&op));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, op.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&op));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&op));
    op.owner = this;
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(&op));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&op));
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::on_sockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    if (op.fresh_connect) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Large answers (a book, a list of markets) arrive in fewer, larger reads.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    copy(CURLOPT_PROTOCOLS_STR, "http,https");
    apply_trusted_roots(e, config.extra_roots.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    const std::uint64_t max_timeout = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(config.timeout_ms, max_timeout)));
    if (config.pool_size == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // A proxy's CONNECT answer must not pass for the head of the answer.
    if (req.head_only_on_success) curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Proxies as resolved once for the client; "" turns libcurl's own
    // environment lookup off.
    const std::string& proxy = starts_with_icase(req.url, "https:") ? config.proxies.https : config.proxies.http;
    copy(CURLOPT_PROXY, proxy.c_str());
    copy(CURLOPT_NOPROXY, config.proxies.no_proxy.c_str());

    bool has_content_type = false;
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : req.headers) {
      if (ascii_iequals(name, "content-type")) has_content_type = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (list) list = curl_slist_append(list, line.c_str());
    }
    const bool sends_body = req.method != Method::Get && req.method != Method::Head &&
                            (req.body.has_value() || req.method == Method::Post);
    // libcurl would label a body form-urlencoded on its own.
    if (sends_body && !has_content_type && list) list = curl_slist_append(list, "Content-Type:");
    if (!list) return no_memory_error(HttpError::Kind::Request, req.url, CURLE_OUT_OF_MEMORY);
    op.header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    switch (req.method) {
      case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
      case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
      case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
      default: copy(CURLOPT_CUSTOMREQUEST, std::string(method_name(req.method)).c_str()); break;
    }
    if (sends_body) {
      static const char empty[] = "";
      const char* data = req.body ? req.body->data() : empty;
      const curl_off_t size = req.body ? static_cast<curl_off_t>(req.body->size()) : 0;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    }
    if (!copied) return no_memory_error(HttpError::Kind::Request, req.url, CURLE_OUT_OF_MEMORY);

    // Recorded first: once in the multi handle, the transfer must be found
    // by every later step (a pool lent again must never hold a transfer
    // that nothing completes).
    const auto recorded = active_.emplace(e, holder).first;
    if (const CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
      curl_multi_remove_handle(multi_, e);  // in case it got in half way
      active_.erase(recorded);
      if (rc == CURLM_OUT_OF_MEMORY) return no_memory_error(HttpError::Kind::Request, req.url, CURLE_OUT_OF_MEMORY);
      return request_error(HttpError::Kind::Request, req.url, 0, "could not add the transfer");
    }
    // Keep enough connections for everything in flight, so that they are
    // reused rather than closed when they go idle.
    if (config.pool_size != 0 && active_.size() > static_cast<std::size_t>(maxconnects_) &&
        active_.size() <= kMaxConnects) {
      maxconnects_ = static_cast<long>(active_.size());
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxconnects_);
    }
    return std::nullopt;
  }

  // start() on a thread other than the exchange thread, with `drive_` held:
  // libcurl sends the request now, and the time-outs it asks for meanwhile
  // leave the exchange thread asleep (on_timer).
  void start_here(const std::shared_ptr<Op>& op) {
    in_start_here_ = true;
    start_here_kick_ = false;
    try {
      start(op);
      while (start_here_kick_ && !stopping_) {
        start_here_kick_ = false;
        act(CURL_SOCKET_TIMEOUT, 0);
      }
    } catch (...) {
      in_start_here_ = false;
      throw;
    }
    in_start_here_ = false;
    if (start_here_kick_) {
      // Left for the exchange thread after all (it cannot happen while
      // libcurl keeps to its own rules; never lose the step).
      start_here_kick_ = false;
      on_timer(multi_, 0, this);
    }
  }

  // A transfer that found no descriptor left, while idle lent pools hold
  // some: they are closed and it goes once more from the start (nothing of
  // it was sent). On a lent pool its borrower closes them (drive_lent);
  // here, on an exchange thread, at once. False when it is not to go again
  // (its failure then stands).
  bool retry_for_room(const std::shared_ptr<Op>& holder) {
    Op& op = *holder;
    if (op.room_retried || !is_descriptor_errno(op.resource_errno) || op.claimed.load()) return false;
    if (!idle_pools_waiting()) return false;
    op.room_retried = true;
    release_easy(op);
    op.response = Response{};
    op.head_done = op.stopped_at_head = op.reserved = op.stale_connection = false;
    op.head_status = 0;
    op.declared = 0;
    op.utf8 = json::Utf8Progress{};
    op.resource_errno = 0;
    op.errbuf[0] = 0;
    if (lent_) {
      op.wants_room = true;
      return true;
    }
    close_idle_pools_for_room();
    start(holder);
    return true;
  }

  // A cancelled transfer leaves the multi handle; its handler has completed already.
  void remove(Op& op) {
    if (!op.easy) return;
    CURL* e = op.easy;
    curl_multi_remove_handle(multi_, e);
    auto it = active_.find(e);
    std::shared_ptr<Op> keep;
    if (it != active_.end()) {
      keep = std::move(it->second);
      active_.erase(it);
    }
    release_easy(op);
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // Read the message before removing the handle: it is invalid afterwards.
      CURL* e = m->easy_handle;
      const CURLcode rc = m->data.result;
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi_, e);
      auto it = active_.find(e);
      if (it == active_.end()) continue;
      std::shared_ptr<Op> holder = std::move(it->second);
      active_.erase(it);
      if (rc != CURLE_OK && retry_for_room(holder)) continue;
      if (holder->stale_connection && rc == CURLE_ABORTED_BY_CALLBACK) {
        Op& op = *holder;
        release_easy(op);
        op.stale_connection = false;
        op.fresh_connect = true;
        op.errbuf[0] = 0;
        start(holder);
        continue;
      }
      finish(*holder, rc, status);
    }
  }

  void finish(Op& op, CURLcode rc, long status) {
    if (op.stopped_at_head && rc == CURLE_WRITE_ERROR) {
      // Ended on purpose once the head was complete; libcurl closes the
      // connection, whose body was left unread.
      rc = CURLE_OK;
      status = op.head_status;
    }
    if (rc == CURLE_OK && status > 0 && status <= 0xFFFF) {
      release_easy(op);
      op.response.status = static_cast<std::uint16_t>(status);
      op.response.body_is_utf8 = op.utf8.valid(op.response.body);
      if (!op.claimed.exchange(true)) post_completion(op, {}, std::move(op.response));
      return;
    }
    HttpError::Kind kind = HttpError::Kind::Request;
    // libcurl also says "unsupported protocol" of an answer that is not
    // HTTP at all; only a request that never left could not be built.
    long sent = 0;
    curl_easy_getinfo(op.easy, CURLINFO_REQUEST_SIZE, &sent);
    if ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) && sent == 0)
      kind = HttpError::Kind::Builder;
    else if (op.head_done && status > 0)
      kind = HttpError::Kind::Body;
    HttpError error;
    try {
      std::string detail = op.errbuf[0] ? std::string(op.errbuf) : std::string(curl_easy_strerror(rc));
      error = request_error(kind, op.request.url, static_cast<int>(rc), std::move(detail));
      // What ran out on the way is the cause. libcurl says out of memory
      // of a size limit too (a header line, a request too long): that is
      // memory only when one of its allocations failed meanwhile.
      if (op.resource_errno != 0) set_cause(error, op.resource_errno);
      else if (rc == CURLE_OUT_OF_MEMORY && curl_allocation_failures() != op.alloc_failures) set_cause(error, ENOMEM);
    } catch (const std::bad_alloc&) {
      error = no_memory_error(kind, op.request.url, static_cast<int>(rc));
    }
    if (kind == HttpError::Kind::Body && status <= 0xFFFF) {
      error.status = static_cast<std::uint16_t>(status);
      error.headers = std::move(op.response.headers);
    }
    fail(op, std::move(error));
  }

  CURLM* multi_ = nullptr;
  bool lent_ = false;  // a pool lent to blocking calls (drive_lent)
  asio::io_context::executor_type ex_;
  asio::steady_timer timer_;
  bool stopping_ = false;
  bool timeout_posted_ = false;  // a zero time-out's step is queued
  bool timer_armed_ = false;     // timer_ has a wait that has not fired
  std::uint64_t timer_generation_ = 0;
  bool in_start_here_ = false;    // inside start_here
  bool start_here_kick_ = false;  // libcurl asked for a zero time-out meanwhile
  // Held by whichever thread drives libcurl and the state below: the
  // exchange thread in each of its steps, or a caller in start_here.
  std::mutex drive_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Op>> active_;
  std::vector<CURL*> free_easy_;

 public:
  // Lends pools to this client's blocking calls (lent_pools.hpp).
  PoolLender& lender() noexcept { return lender_; }
  // As an idle pool: its wake-up pair and its connections.
  std::size_t descriptors() const noexcept { return 2 + conns_.size(); }

 private:
  // The pool's connections (see on_prereq).
  struct Conn {
    std::string key;      // empty until known
    bool served = false;  // has carried a request
  };
  std::unordered_map<curl_socket_t, Conn> conns_;
  std::unordered_map<std::string, curl_socket_t> by_key_;
  long maxconnects_ = 0;

  PoolLender lender_;
};

// ---- what the lent pools need of a pool ------------------------------------------------

void abandon_after_fork(std::shared_ptr<Transport::Impl> impl) noexcept {
  if (impl) new (std::nothrow) std::shared_ptr<Transport::Impl>(std::move(impl));
}

std::shared_ptr<Transport::Impl> make_lent_pool(const Transport::Impl& client) noexcept {
  try {
    auto pool = std::make_shared<Transport::Impl>(client.config, client.executor());
    if (pool->init(true)) return pool;  // no descriptors for its wake-up pair, say
  } catch (...) {
    errno = ENOMEM;
  }
  return nullptr;
}

std::size_t pool_descriptors(const Transport::Impl& pool) noexcept { return pool.descriptors(); }

// ---- Transport -------------------------------------------------------------------------

namespace {
struct CancelTransfer {
  std::weak_ptr<Transport::Impl> impl;
  std::weak_ptr<Op> op;
  void operator()(asio::cancellation_type) const {
    auto o = op.lock();
    if (!o || o->claimed.exchange(true)) return;
    post_completion(*o, asio::error::operation_aborted, ExchangeResult{});
    if (auto i = impl.lock()) i->cancel(o);
  }
};
}  // namespace

std::expected<std::shared_ptr<Transport>, HttpError> Transport::create(TransportConfig config) {
  ensure_curl_global_init();
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(std::move(config), next_exchange_executor());
  } catch (const std::exception& e) {
    // What ran out is told (memory is MemoryError): the pool itself, or the
    // exchange threads, started with the first pool.
    HttpError error{HttpError::Kind::Builder, {}, 0, "transport set-up failed"};
    int err = 0;
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
      err = ENOMEM;
    } else if (const auto* x = dynamic_cast<const std::system_error*>(&e)) {
      const auto& category = x->code().category();
      if (category == std::generic_category() || category == std::system_category()) err = x->code().value();
    }
    if (is_resource_errno(err) || err == EAGAIN) set_cause(error, err);
    return std::unexpected(std::move(error));
  }
  errno = 0;
  if (!impl->init()) {
    const int err = errno;
    HttpError error{HttpError::Kind::Builder, {}, 0, "transport set-up failed"};
    // Its wake-up pair needs two descriptors.
    if (is_resource_errno(err)) set_cause(error, err);
    return std::unexpected(std::move(error));
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::Transport(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), generation_(fork_generation()), config_(impl_->config) {}

Transport::~Transport() {
  std::lock_guard lock(impl_mutex_);
  if (generation_ != fork_generation()) {
    abandon_after_fork(std::move(impl_));
    return;
  }
  try {
    impl_->shutdown();
  } catch (...) {
    // No memory to queue the step (a client that could not be finished
    // when memory ran out): the pool closes with its last reference.
  }
}

std::shared_ptr<Transport::Impl> Transport::impl() const {
  std::lock_guard lock(impl_mutex_);
  const std::uint64_t now = fork_generation();
  if (generation_ != now) {
    // What runs out here (memory, a thread, descriptors) is thrown with its
    // errno, so that the call fails as that resource, not as a fault.
    auto fresh = std::make_shared<Impl>(impl_->config, next_exchange_executor());
    errno = 0;
    if (!fresh->init()) {
      const int err = errno;
      if (is_resource_errno(err)) throw std::system_error(err, std::generic_category(), "transport set-up failed");
      throw std::runtime_error("transport set-up failed");
    }
    abandon_after_fork(std::exchange(impl_, std::move(fresh)));
    generation_ = now;
  }
  return impl_;
}

const TransportConfig& Transport::config() const noexcept { return config_; }

boost::asio::any_io_executor Transport::executor() const { return impl()->executor(); }

void Transport::start(const std::shared_ptr<Impl>& impl, HttpRequest request, Handler handler,
                      asio::any_io_executor ex) {
  auto op = std::make_shared<Op>(std::move(request), std::move(handler), std::move(ex));

  if (impl->config.timeout_ms == 0) {
    // A whole-request timeout of zero expires before anything is sent
    // (libcurl would read 0 as "no timeout").
    op->claimed = true;
    post_completion(*op, {}, std::unexpected(request_error(HttpError::Kind::Request, op->request.url,
                                                           CURLE_OPERATION_TIMEDOUT, "timeout of 0 ms")));
    return;
  }
  if (!starts_with_icase(op->request.url, "http://") && !starts_with_icase(op->request.url, "https://")) {
    // Only http and https are fetched.
    op->claimed = true;
    post_completion(*op, {}, std::unexpected(request_error(HttpError::Kind::Builder, op->request.url,
                                                           CURLE_UNSUPPORTED_PROTOCOL, "URL scheme is not allowed")));
    return;
  }
  if (on_caller_context()) {
    // A blocking call's thread waits anyway: it drives the transfer itself,
    // on a pool its client lends it, sleeping only in the poll for the
    // answer. (Such a call cannot be cancelled.)
    PoolLender& lender = impl->lender();
    if (LentPool lent = lender.borrow(*impl)) {
      bool reusable = false;
      try {
        reusable = lent.pool->drive_lent(op);
      } catch (...) {
        lender.give_back(std::move(lent), false);
        throw;
      }
      lender.give_back(std::move(lent), reusable);
      return;
    }
  }
  auto slot = asio::get_associated_cancellation_slot(op->handler);
  if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{impl, op});
  impl->submit(op);
}

}  // namespace veltrane::core
