#include "core/transfer.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <string_view>

#include "core/body_buffers.hpp"
#include "core/connection.hpp"
#include "core/connection_shelf.hpp"
#include "core/curl_memory.hpp"
#include "core/lookup.hpp"
#include "core/room_mark.hpp"
#include "core/trusted_roots.hpp"
#include "core/url.hpp"

namespace veltrane::core {

namespace {
bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}
}  // namespace

Transfer::Transfer(HttpRequest r, std::shared_ptr<const TransportConfig> c, std::shared_ptr<ConnectionLender> l,
                   ExchangeHandler h, boost::asio::any_io_executor ex)
    : request(std::move(r)), config(std::move(c)), lender(std::move(l)), delivery_(std::move(h), std::move(ex)) {
  // Ten years and more: no deadline (the clock's nanoseconds would
  // overflow long before a `timeout_ms` near its largest value).
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600 * 1000;
  if (config && config->timeout_ms <= kLongest)
    deadline_ = started_ + std::chrono::milliseconds(static_cast<std::int64_t>(config->timeout_ms));
}

Transfer::~Transfer() { release_attempt(); }

bool Transfer::complete(boost::system::error_code ec, ExchangeResult result) noexcept {
  return Delivery::complete(std::shared_ptr<Delivery>(shared_from_this(), &delivery_), ec, std::move(result));
}

const std::string& Transfer::proxy() const noexcept {
  return starts_with_icase(request.url, "https:") ? config->proxies.https : config->proxies.http;
}

// ---- libcurl's callbacks ------------------------------------------------------------

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    if (!t->attempt_.length_looked_up) {
      t->attempt_.length_looked_up = true;
      curl_off_t expected = -1;
      if (curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
          expected > 0 && t->attempt_.response.body.empty())
        t->attempt_.declared = static_cast<std::size_t>(expected);
    }
    // Room as the bytes come: the announced length only bounds it (a
    // server may announce more than it sends).
    make_body_room(t->attempt_.response.body, len, t->attempt_.declared);
    t->attempt_.response.body.append(data, len);
    t->attempt_.utf8.more(t->attempt_.response.body);
  } catch (const std::bad_alloc&) {
    // No room for the body: the transfer fails, and its error says that
    // memory ran out (MemoryError), not the network.
    t->attempt_.resource_errno = ENOMEM;
    return 0;
  } catch (...) {
    return 0;  // no exception crosses libcurl: the transfer fails instead
  }
  return len;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer head: informational answers and a proxy's CONNECT
    // answer come before the final one.
    t->attempt_.response.headers.clear();
    t->attempt_.head_done = false;
  } else if (line == "\r\n" || line == "\n") {
    // The end of a head. An informational head (1xx) is followed by
    // another: only the final head's end is the answer's.
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return len;
    t->attempt_.head_done = true;
    // A head-only request stops at a 2xx head; any other status has its
    // body read, since that is its message.
    if (t->request.head_only_on_success && status >= 200 && status <= 299) {
      t->attempt_.stopped_at_head = true;
      t->attempt_.head_status = status;
      return 0;  // a short count ends the transfer here: the body is never read
    }
  } else if (!t->attempt_.head_done) {
    try {
      t->attempt_.response.headers.add_line(line);
    } catch (const std::bad_alloc&) {
      t->attempt_.resource_errno = ENOMEM;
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
int Transfer::on_prereq(void* user, char* primary_ip, char*, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->conn_ == nullptr) return CURL_PREREQFUNC_OK;
  Connection& c = *t->conn_;
  std::string ends;
  switch (c.before_request(primary_ip, primary_port, local_port, ends)) {
    case Connection::Carrier::Held:
      t->attempt_.connected = true;
      return CURL_PREREQFUNC_OK;
    case Connection::Carrier::Stale:
      // Nothing was sent: it goes again on a fresh connection.
      t->attempt_.stale_connection = true;
      return CURL_PREREQFUNC_ABORT;
    case Connection::Carrier::New:
      break;
  }
  // A connection just made: its socket is one this attempt opened, which
  // the multi handle's record tells; the connection holds it from now on.
  if (t->events_.connected != nullptr && c.make_room()) {
    const curl_socket_t fd = t->events_.connected(t->events_.arg, t->easy_, t->attempt_.handed, ends);
    if (fd != CURL_SOCKET_BAD) c.hold(fd, std::move(ends));
  }
  t->attempt_.connected = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl wants a socket for a new connection to `addr`. The module makes
// its connections itself (connect.hpp): the socket its connect made for
// this address is handed over, connected already (on_socket_options); for
// any other address the attempt stops here, noting whose name libcurl
// wants (the stand-in address handed for a name says which), for the
// module to connect and the attempt to go again.
curl_socket_t Transfer::on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const auto at = peer_address(&addr->addr, addr->addrlen);
  if (t->ready_fd_ >= 0 && at && *at == t->ready_at_ && t->attempt_.handed == CURL_SOCKET_BAD) {
    const int fd = std::exchange(t->ready_fd_, -1);
    t->attempt_.handed = fd;
    t->attempt_.opened = true;
    if (t->events_.opened != nullptr) t->events_.opened(t->events_.arg, fd, t->easy_);
    return fd;
  }
  if (t->attempt_.stop == Stop::None) {
    t->attempt_.stop = Stop::Connect;
    t->attempt_.opened = true;
    t->asked_.reset();
    if (const auto whose = at ? t->names_.whose(*at) : std::nullopt) {
      t->looking_ = *whose;
    } else if (at) {
      t->asked_ = *at;  // an address no name of the module's holds: that one alone
    } else {
      t->attempt_.stop = Stop::None;  // a kind of address this module does not connect to
      return CURL_SOCKET_BAD;
    }
  }
  return CURL_SOCKET_BAD;
}

int Transfer::on_socket_options(void* user, curl_socket_t fd, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  return fd == t->attempt_.handed ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// Just before libcurl starts a name lookup that its cache cannot answer
// (for an address and localhost too, which it then reads itself). Every
// name is handed to libcurl (peer_names.hpp); should one not be (no memory
// for its entry), the descriptors libcurl's own lookup takes are asked for,
// so that a refusal is known as what it is: libcurl's own lookup that is
// refused them says only that it could not resolve the host.
int Transfer::on_lookup_start(void*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  using Kind = PeerNames::Name::Kind;
  const auto named = [&](PeerNames::Which w) {
    const Kind k = t->names_.name(w).kind;
    return k == Kind::Lookup || k == Kind::Local;
  };
  // An address: libcurl reads it itself, at once.
  if (!named(PeerNames::Which::Target) && !(t->names_.proxied() && named(PeerNames::Which::Proxy))) return 0;
  const int err = lookup_descriptors_refused();
  if (err == 0) {
    t->attempt_.resolving = true;
    return 0;
  }
  if (is_resource_errno(err)) t->attempt_.resource_errno = err;
  return 1;  // the lookup is not started: the transfer fails with that cause
}

Transfer::Next Transfer::next_step() noexcept {
  // A few stops make every name known and connected; more would be a loop.
  constexpr int kMostStops = 8;
  const Stop stop = std::exchange(attempt_.stop, Stop::None);
  if (stop == Stop::None || ++stops_ > kMostStops) return Next::Fail;
  lookup_first_ = stop == Stop::LookUpFirst;
  if (lookup_first_) {
    looking_ = PeerNames::Which::Target;
  } else if (asked_ || names_.known(looking_)) {
    return Next::Connect;
  }
  // In libcurl's own words, should the name not exist.
  const auto& name = names_.name(looking_);
  std::snprintf(attempt_.errbuf, sizeof attempt_.errbuf, "Could not resolve %s: %s",
                looking_ == PeerNames::Which::Proxy ? "proxy" : "host", name.host.c_str());
  return Next::LookUp;
}

Transfer::Next Transfer::first_step() noexcept {
  if (stops_ != 0 || ready_fd_ >= 0 || !conn_ || !config || !proxy().empty()) return Next::Again;
  if (!conn_->holds_none() && !fresh_connect_) return Next::Again;  // libcurl may reuse what it holds
  try {
    if (!names_.found()) names_.find(request.url, proxy());
  } catch (...) {
    return Next::Again;  // the attempt tells the want of memory
  }
  if (names_.name(PeerNames::Which::Target).kind == PeerNames::Name::Kind::None) return Next::Again;
  // Counted as a stop: the attempt that follows is the one libcurl makes.
  ++stops_;
  attempt_.began = Clock::now();
  attempt_.opened = true;  // a connection is wanted: a time-out from now on is the connect's
  looking_ = PeerNames::Which::Target;
  asked_.reset();
  lookup_first_ = false;
  if (names_.known(looking_)) return Next::Connect;
  // In libcurl's own words, should the name not exist.
  std::snprintf(attempt_.errbuf, sizeof attempt_.errbuf, "Could not resolve host: %s",
                names_.name(looking_).host.c_str());
  return Next::LookUp;
}

Transfer::Next Transfer::looked_up(std::string entry, Clock::time_point made) noexcept {
  // Addresses older than the module keeps them serve no new connection:
  // looked up anew.
  if (!lookup_fresh(made)) return Next::LookUp;
  names_.looked_up(looking_, std::move(entry), made);
  // Looked up before an attempt (a SOCKS proxy's target): the attempt goes
  // now; else the connection libcurl wanted is made.
  return std::exchange(lookup_first_, false) ? Next::Again : Next::Connect;
}

std::vector<PeerAddress> Transfer::connect_addresses() const {
  if (asked_) return {*asked_};
  return names_.addresses(looking_);
}

Transfer::Clock::time_point Transfer::begin_connect(Clock::time_point now) noexcept {
  Clock::time_point end = now + kConnectTimeout;
  if (deadline_ && *deadline_ < end) end = *deadline_;
  connect_end_ = end;
  return end;
}

void Transfer::connected(int fd, const PeerAddress& at) noexcept {
  if (ready_fd_ >= 0) {
    ::close(ready_fd_);
    room_freed();
  }
  ready_fd_ = fd;
  ready_at_ = at;
  if (!asked_) names_.name(looking_).winner = at;
  descriptor_refused_ = 0;  // it has its connection: a time-out from now on is the network's
}

void Transfer::connect_failed() noexcept {
  refused(connect_.resource_errno());
  const long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  // libcurl's words: the host as the URL or the proxy setting names it.
  std::string host;
  int port = 0;
  try {
    if (asked_) {
      host = asked_->text();
      port = asked_->family() == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&asked_->addr)->sin6_port)
                                          : ntohs(reinterpret_cast<const sockaddr_in*>(&asked_->addr)->sin_port);
    } else {
      const auto& name = names_.name(looking_);
      host = name.kind == PeerNames::Name::Kind::Address ? name.host : name.shown;
      port = name.port;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  } catch (...) {
  }
  std::snprintf(attempt_.errbuf, sizeof attempt_.errbuf, "Failed to connect to %s port %d after %lld ms: %s",
                host.c_str(), port, took, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

// ---- its connection ---------------------------------------------------------------

std::optional<HttpError> Transfer::borrow_connection() noexcept {
  if (conn_) return std::nullopt;
  conn_ = lender->borrow();
  if (conn_) return std::nullopt;
  const int err = errno;
  if (lender->closed()) {
    try {
      return request_error(HttpError::Kind::Request, request.url, 0, "connection pool is shut down");
    } catch (...) {
      return no_memory_error(HttpError::Kind::Request, request.url, CURLE_OUT_OF_MEMORY);
    }
  }
  HttpError error = no_memory_error(HttpError::Kind::Request, request.url, CURLE_OUT_OF_MEMORY);
  try {
    if (is_resource_errno(err)) set_cause(error, err);
  } catch (...) {
    // Told as memory, which ran out meanwhile.
  }
  return error;
}

void Transfer::give_back_connection(Handle h) noexcept {
  connect_.close();
  release_attempt();
  if (!conn_) return;
  conn_->on_socket_closed = nullptr;
  conn_->on_socket_closed_arg = nullptr;
  events_ = {};
  CURL* e = std::exchange(easy_, nullptr);
  if (h == Handle::Stuck && conn_->holds_none()) h = Handle::Spent;  // nothing of it left open
  if (h == Handle::Stuck) {
    // Out of every multi handle: libcurl cleans it up first (a socket it
    // closes goes through the close callback, and out of the records),
    // then what the records still hold is closed by hand.
    if (e != nullptr) curl_easy_cleanup(e);
    conn_->abandon(true);
  } else {
    conn_->return_easy(e, h == Handle::Spent);
  }
  if (lender) lender->give_back(std::move(conn_), h != Handle::Stuck);
  conn_.reset();
}

// ---- one attempt ----------------------------------------------------------------------

std::optional<HttpError> Transfer::prepare(const SocketEvents& events) {
  const auto& req = request;
  Connection& c = *conn_;
  // libcurl's setters, lists and URL parser may go on without what they had
  // no memory for: a failure of its allocations anywhere here fails the
  // attempt.
  const std::uint64_t failures = curl_allocation_failures();
  CURL* e = c.take_easy();
  if (e == nullptr) return out_of_memory();
  easy_ = e;
  events_ = events;
  attempt_.began = Clock::now();
  c.on_socket_closed = events.closed;
  c.on_socket_closed_arg = events.arg;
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
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, attempt_.errbuf);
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
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Connection::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&c));
  if (fresh_connect_) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Large answers (a book, a list of markets) arrive in fewer, larger reads.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  copy(CURLOPT_PROTOCOLS_STR, "http,https");
  apply_trusted_roots(e, config->extra_roots.get());
  // The set-up of a connection the module made goes on in libcurl (the
  // proxy's and the TLS handshakes) within what is left of its time.
  long connect_ms = static_cast<long>(kConnectTimeout.count());
  if (connect_end_ && ready_fd_ >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*connect_end_ - attempt_.began).count();
    connect_ms = static_cast<long>(std::clamp<std::int64_t>(left, 1, connect_ms));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // What remains of the request's time-out (a wait for room, an attempt
  // before this one, took the rest); at least 1 ms, since 0 would be none.
  long timeout_ms = std::numeric_limits<long>::max();
  if (deadline_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    timeout_ms = static_cast<long>(std::clamp<std::int64_t>(left, 1, std::numeric_limits<long>::max()));
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (config->pool_size == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // A proxy's CONNECT answer must not pass for the head of the answer.
  if (req.head_only_on_success) curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Proxies as resolved once for the client; "" turns libcurl's own
  // environment lookup off.
  copy(CURLOPT_PROXY, proxy().c_str());
  copy(CURLOPT_NOPROXY, config->proxies.no_proxy.c_str());

  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket_options);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
  // A name libcurl would still look up itself (one whose entry there was
  // no memory for): its lookup thread is left to end by itself when the
  // transfer is removed, rather than waited for by the thread that
  // removes it.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  try {
    if (!names_.found()) names_.find(request.url, proxy());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  // The target of a SOCKS proxy that is handed its address is looked up
  // before the attempt: libcurl reads that address for the handshake.
  if (names_.target_addresses_handed() && !names_.known(PeerNames::Which::Target)) attempt_.stop = Stop::LookUpFirst;
  if (!hand_names()) return out_of_memory();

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
  if (!list) return out_of_memory();
  header_list_ = list;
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
  if (!copied || curl_allocation_failures() != failures) return out_of_memory();
  return std::nullopt;
}

bool Transfer::hand_names() noexcept {
  curl_slist* list = nullptr;
  const bool ok = names_.hand(list);
  resolve_list_ = list;
  if (!ok) return false;
  if (list != nullptr) curl_easy_setopt(easy_, CURLOPT_RESOLVE, list);
  return true;
}

void Transfer::release_attempt() noexcept {
  if (ready_fd_ >= 0) {
    // Made for an attempt that did not use it.
    ::close(std::exchange(ready_fd_, -1));
    room_freed();
  }
  if (header_list_) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  if (resolve_list_) {
    curl_slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
  }
}

HttpError Transfer::lookup_timed_out(int thread_refused) const noexcept {
  try {
    // The name as the URL (or the proxy setting) gives it, not its ASCII
    // form.
    const std::string& shown = names_.name(looking_).shown;
    HttpError error = request_error(HttpError::Kind::Request, request.url, CURLE_OPERATION_TIMEDOUT,
                                    "Resolving timed out: " + shown);
    // Its lookup waited for a thread the system refused, or an attempt
    // before was refused a descriptor: that is why it ran out.
    int refused = is_resource_errno(thread_refused) ? thread_refused : 0;
    if (refused == 0)
      refused = is_descriptor_errno(attempt_.resource_errno) ? attempt_.resource_errno : descriptor_refused_;
    if (refused != 0) set_cause(error, refused);
    return error;
  } catch (...) {
    return no_memory_error(HttpError::Kind::Request, request.url, CURLE_OPERATION_TIMEDOUT);
  }
}

ExchangeResult Transfer::timed_out(long status) noexcept {
  Attempt& a = attempt_;
  const long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  if (!a.connected) {
    std::snprintf(a.errbuf, sizeof a.errbuf, "%s timed out after %lld milliseconds",
                  a.resolving && !a.opened ? "Resolving" : "Connection", took);
    // Still without a connection after an attempt was refused a descriptor
    // (it waited for room, or went again from the start): it ran out of
    // descriptors, whatever this attempt met.
    refused(descriptor_refused_);
  } else {
    curl_off_t got = 0, size = -1;
    if (easy_ != nullptr) {
      curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &got);
      curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    }
    if (size != -1)
      std::snprintf(a.errbuf, sizeof a.errbuf,
                    "Operation timed out after %lld milliseconds with %lld out of %lld bytes received", took,
                    static_cast<long long>(got), static_cast<long long>(size));
    else
      std::snprintf(a.errbuf, sizeof a.errbuf, "Operation timed out after %lld milliseconds with %lld bytes received",
                    took, static_cast<long long>(got));
  }
  return outcome(CURLE_OPERATION_TIMEDOUT, status);
}

void Transfer::restart(bool fresh_connect) noexcept {
  // The attempt's own words go; a descriptor it was refused stays known.
  if (is_descriptor_errno(attempt_.resource_errno)) descriptor_refused_ = attempt_.resource_errno;
  release_attempt();
  if (conn_) conn_->return_easy(std::exchange(easy_, nullptr), false);
  attempt_ = Attempt{};
  fresh_connect_ = fresh_connect_ || fresh_connect;
}

void Transfer::refused(int err) noexcept {
  if (attempt_.resource_errno == 0 && is_resource_errno(err)) attempt_.resource_errno = err;
}

int Transfer::failure_errno(CURLcode rc) const noexcept {
  return core::failure_errno(attempt_.resource_errno, rc, attempt_.errbuf, curl_memory_failed_);
}

HttpError Transfer::out_of_memory() const noexcept {
  const HttpError::Kind kind = attempt_.head_done ? HttpError::Kind::Body : HttpError::Kind::Request;
  return no_memory_error(kind, request.url, CURLE_OUT_OF_MEMORY);
}

ExchangeResult Transfer::outcome(CURLcode rc, long status) noexcept {
  // Not an answer to trust, nor a failure to tell as the network's.
  if (curl_memory_failed_) return std::unexpected(out_of_memory());
  Attempt& a = attempt_;
  if (a.stopped_at_head && rc == CURLE_WRITE_ERROR) {
    // Ended on purpose once the head was complete; libcurl closes the
    // connection, whose body was left unread.
    rc = CURLE_OK;
    status = a.head_status;
  }
  if (rc == CURLE_OK && !a.head_done) {
    // The connection closed before the final head ended. libcurl 7.88
    // ends such a transfer without an error once a whole header line has
    // come (a status line, an informational head): no answer came, the
    // network failed the request, as when the cut falls before that line.
    rc = CURLE_PARTIAL_FILE;
    std::snprintf(a.errbuf, sizeof a.errbuf, "%s", "connection closed before the end of the answer's head");
  }
  if (rc == CURLE_OK && status > 0 && status <= 0xFFFF) {
    a.response.status = static_cast<std::uint16_t>(status);
    a.response.body_is_utf8 = a.utf8.valid(a.response.body);
    return std::move(a.response);
  }
  HttpError::Kind kind = HttpError::Kind::Request;
  // libcurl also says "unsupported protocol" of an answer that is not
  // HTTP at all; only a request that never left could not be built.
  long sent = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent);
  if ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) && sent == 0)
    kind = HttpError::Kind::Builder;
  else if (a.head_done && status > 0)
    kind = HttpError::Kind::Body;
  HttpError error;
  try {
    std::string detail = a.errbuf[0] ? std::string(a.errbuf) : std::string(curl_easy_strerror(rc));
    error = request_error(kind, request.url, static_cast<int>(rc), std::move(detail));
    if (const int err = failure_errno(rc); err != 0) set_cause(error, err);
  } catch (...) {
    error = no_memory_error(kind, request.url, static_cast<int>(rc));
  }
  if (kind == HttpError::Kind::Body && status <= 0xFFFF) {
    error.status = static_cast<std::uint16_t>(status);
    error.headers = std::move(a.response.headers);
  }
  return std::unexpected(std::move(error));
}

}  // namespace veltrane::core
