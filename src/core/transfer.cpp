#include "core/transfer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>

#include "core/body_buffers.hpp"
#include "core/connection.hpp"
#include "core/connection_shelf.hpp"
#include "core/curl_memory.hpp"
#include "core/trusted_roots.hpp"
#include "core/url.hpp"

namespace veltrane::core {

namespace asio = boost::asio;

namespace {

bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Address space held back for the moment memory runs out (a few MB, never
// touched): delivering an outcome takes a few hundred bytes, and an outcome
// that cannot be delivered must not drop its handler, which would leave
// the call waiting for ever, or, for a coroutine, end the process (Asio
// posts the destruction of a coroutine whose handler is dropped, and that
// post fails too). Given back to the system when a post fails, and taken
// again by a later transfer.
constexpr std::size_t kHeldBack = std::size_t{4} << 20;
std::atomic<void*> g_held_back{nullptr};

bool give_back_held_memory() noexcept {
  void* p = g_held_back.exchange(nullptr);
  if (p == nullptr) return false;
  ::munmap(p, kHeldBack);
  return true;
}

// ---- libcurl's callbacks ------------------------------------------------------------

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    if (!t->length_looked_up) {
      t->length_looked_up = true;
      curl_off_t expected = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
          expected > 0 && t->response.body.empty())
        t->declared = static_cast<std::size_t>(expected);
    }
    // Room as the bytes come: the announced length only bounds it (a
    // server may announce more than it sends).
    make_body_room(t->response.body, len, t->declared);
    t->response.body.append(data, len);
    t->utf8.more(t->response.body);
  } catch (const std::bad_alloc&) {
    // No room for the body: the transfer fails, and its error says that
    // memory ran out (MemoryError), not the network.
    t->resource_errno = ENOMEM;
    return 0;
  } catch (...) {
    return 0;  // no exception crosses libcurl: the transfer fails instead
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer head: informational answers and a proxy's CONNECT
    // answer come before the final one.
    t->response.headers.clear();
    t->head_done = false;
  } else if (line == "\r\n" || line == "\n") {
    t->head_done = true;
    if (t->request.head_only_on_success) {
      // An informational head (1xx) is followed by another head; any
      // other status has its body read, since that is its message.
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299) {
        t->stopped_at_head = true;
        t->head_status = status;
        return 0;  // a short count ends the transfer here: the body is never read
      }
    }
  } else if (!t->head_done) {
    try {
      t->response.headers.add_line(line);
    } catch (const std::bad_alloc&) {
      t->resource_errno = ENOMEM;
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
int on_prereq(void* user, char* primary_ip, char*, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->conn == nullptr || !t->conn->stale_before_request(primary_ip, primary_port, local_port))
    return CURL_PREREQFUNC_OK;
  // Nothing was sent: it goes again on a fresh connection.
  t->stale_connection = true;
  return CURL_PREREQFUNC_ABORT;
}

// libcurl's own socket, but with the reason kept when none can be made
// (no descriptor left), and closed on exec.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) {
    if (is_resource_errno(errno)) t->resource_errno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Just before libcurl starts a name lookup that its cache cannot answer:
// the descriptors the lookup takes are asked for, so that a refusal is
// known as what it is. libcurl's own lookup that is refused them says only
// that it could not resolve the host (or that its thread did not start).
int on_lookup_start(void*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& proxy = starts_with_icase(t->request.url, "https:") ? t->config->proxies.https
                                                                          : t->config->proxies.http;
  if (!needs_lookup(t->request.url, proxy)) return 0;
  const int err = lookup_descriptors_refused();
  if (err == 0) return 0;
  if (is_resource_errno(err)) t->resource_errno = err;
  return 1;  // the lookup is not started: the transfer fails with that cause
}

}  // namespace

void hold_back_memory() noexcept {
  if (g_held_back.load(std::memory_order_relaxed) != nullptr) return;
  void* p = ::mmap(nullptr, kHeldBack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  void* none = nullptr;
  if (!g_held_back.compare_exchange_strong(none, p)) ::munmap(p, kHeldBack);
}

// ---- the transfer -------------------------------------------------------------------

Transfer::Transfer(HttpRequest r, ExchangeHandler h, asio::any_io_executor e)
    : request(std::move(r)), handler(std::move(h)), ex(asio::require(std::move(e), asio::execution::blocking.never)) {}

namespace {
// Runs the handler of `t` with its outcome, on the handler's own side.
void deliver(Transfer& t) {
  // The thread that posted this step may still be inside the post, past
  // queueing it (a context signals its waiting thread last): once the
  // handler runs, its side may destroy the context, so the post must be
  // over first. It is a few instructions away.
  if (t.poster != std::this_thread::get_id())
    while (t.posting.load(std::memory_order_acquire)) std::this_thread::yield();
  auto slot = asio::get_associated_cancellation_slot(t.handler);
  if (slot.is_connected()) slot.clear();
  ExchangeHandler h(std::move(t.handler));
  auto [code, r] = std::move(*t.pending);
  t.pending.reset();
  // The handler's own work keeps its context going from here.
  t.ex.reset();
  std::move(h)(code, std::move(r));
}
}  // namespace

// The slot is cleared on the awaiting side, before the handler runs. The
// handler, the outcome and the tracked executor stay in the transfer until
// they are taken there, so that:
// - the awaiting side's context outlives this post: the executor, never-
//   blocking already, is handed the step with no copy of it made; the work
//   it tracks ends in the step itself; and the step runs the handler (after
//   which its side may stop and destroy its context: a blocking call's
//   thread ending, a runtime going) only once this thread has left the post;
// - a post that fails for want of memory drops none of them: it is tried
//   again once the memory held back is given back.
bool Transfer::complete(boost::system::error_code ec, ExchangeResult result) noexcept {
  if (claimed.exchange(true)) return false;
  pending.emplace(ec, std::move(result));
  std::shared_ptr<Transfer> self = shared_from_this();
  for (;;) {
    poster = std::this_thread::get_id();
    posting.store(true, std::memory_order_relaxed);
    try {
      ex->execute([self] { deliver(*self); });
      posting.store(false, std::memory_order_release);
      return true;
    } catch (...) {
      posting.store(false, std::memory_order_release);
      if (give_back_held_memory()) continue;
      undelivered = std::move(self);
      return true;
    }
  }
}

void Transfer::complete_undelivered_here() {
  std::shared_ptr<Transfer> self = std::move(undelivered);
  if (!self) return;
  deliver(*self);
}

std::optional<HttpError> Transfer::prepare(CURL* e) {
  const auto& req = request;
  Connection& c = *conn;
  easy = e;
  alloc_failures = curl_allocation_failures();
  // libcurl fails for want of memory alone here: an option it cannot copy.
  bool copied = true;
  auto copy = [&](CURLoption option, const char* text) {
    if (curl_easy_setopt(e, option, text) == CURLE_OUT_OF_MEMORY) copied = false;
  };
  // The connection's cache, set anew: a reset handle keeps the share but not
  // what the share set in it.
  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SHARE, c.share());
  copy(CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(this));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(this));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(this));
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(this));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &on_lookup_start);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, static_cast<void*>(this));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Connection::on_sockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, static_cast<void*>(&c));
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Connection::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&c));
  if (fresh_connect) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Large answers (a book, a list of markets) arrive in fewer, larger reads.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  copy(CURLOPT_PROTOCOLS_STR, "http,https");
  apply_trusted_roots(e, config->extra_roots.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  const std::uint64_t max_timeout = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(config->timeout_ms, max_timeout)));
  if (config->pool_size == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // A proxy's CONNECT answer must not pass for the head of the answer.
  if (req.head_only_on_success) curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Proxies as resolved once for the client; "" turns libcurl's own
  // environment lookup off.
  const std::string& proxy = starts_with_icase(req.url, "https:") ? config->proxies.https : config->proxies.http;
  copy(CURLOPT_PROXY, proxy.c_str());
  copy(CURLOPT_NOPROXY, config->proxies.no_proxy.c_str());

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
  header_list = list;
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
  return std::nullopt;
}

void Transfer::release_attempt() noexcept {
  if (header_list) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
}

void Transfer::reset_attempt() noexcept {
  release_attempt();
  response = Response{};
  head_done = stopped_at_head = length_looked_up = stale_connection = false;
  head_status = 0;
  declared = 0;
  utf8 = json::Utf8Progress{};
  resource_errno = 0;
  errbuf[0] = 0;
}

void Transfer::give_back_connection(bool failed) noexcept {
  release_attempt();
  if (!conn) return;
  conn->on_socket_closed = nullptr;
  conn->on_socket_closed_arg = nullptr;
  conn->return_easy(std::exchange(easy, nullptr), failed);
  if (lender) lender->give_back(std::move(conn), true);
  conn.reset();
}

void Transfer::leave_connection() noexcept {
  easy = nullptr;  // stays in the broken multi handle, untouched
  release_attempt();
  if (!conn) return;
  conn->on_socket_closed = nullptr;
  conn->abandon(true);
  if (lender) lender->give_back(std::move(conn), false);
  conn.reset();
}

int Transfer::failure_errno(CURLcode rc) const noexcept {
  return core::failure_errno(resource_errno, rc, errbuf, curl_allocation_failures() != alloc_failures);
}

ExchangeResult Transfer::outcome(CURLcode rc, long status) {
  if (stopped_at_head && rc == CURLE_WRITE_ERROR) {
    // Ended on purpose once the head was complete; libcurl closes the
    // connection, whose body was left unread.
    rc = CURLE_OK;
    status = head_status;
  }
  if (rc == CURLE_OK && status > 0 && status <= 0xFFFF) {
    response.status = static_cast<std::uint16_t>(status);
    response.body_is_utf8 = utf8.valid(response.body);
    return std::move(response);
  }
  HttpError::Kind kind = HttpError::Kind::Request;
  // libcurl also says "unsupported protocol" of an answer that is not
  // HTTP at all; only a request that never left could not be built.
  long sent = 0;
  if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  if ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) && sent == 0)
    kind = HttpError::Kind::Builder;
  else if (head_done && status > 0)
    kind = HttpError::Kind::Body;
  HttpError error;
  try {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    error = request_error(kind, request.url, static_cast<int>(rc), std::move(detail));
    if (const int err = failure_errno(rc); err != 0) set_cause(error, err);
  } catch (const std::bad_alloc&) {
    error = no_memory_error(kind, request.url, static_cast<int>(rc));
  }
  if (kind == HttpError::Kind::Body && status <= 0xFFFF) {
    error.status = static_cast<std::uint16_t>(status);
    error.headers = std::move(response.headers);
  }
  return std::unexpected(std::move(error));
}

}  // namespace veltrane::core
