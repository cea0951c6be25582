// One transfer: a request on its way through libcurl, on a connection lent
// by its client, and the delivery of its outcome to the side that awaits
// it (delivery.hpp).
//
// A transfer runs on one of a client's kept connections (connection.hpp),
// in whichever multi handle drives it (curl_multi.hpp): an exchange
// thread's, or one its caller's thread drives for a blocking call. Knowing
// neither, it sets its connection's handle up for each attempt, collects
// what libcurl hands its callbacks, and turns that into the outcome. Its
// multi handle decides when it starts, goes again, or ends.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "core/cause.hpp"
#include "core/delivery.hpp"
#include "core/exchange_types.hpp"
#include "json/utf8.hpp"

namespace veltrane::core {

class Connection;        // connection.hpp
class ConnectionLender;  // connection_shelf.hpp

// The record of the sockets a transfer's attempts open and close, kept by
// the multi handle that drives it (socket_watch.hpp); nothing when null.
struct SocketEvents {
  // Just opened for `easy`, before libcurl says whether it wants it watched
  // (it may never say: see socket_watch.hpp).
  void (*opened)(void* arg, curl_socket_t fd, CURL* easy) noexcept = nullptr;
  // About to be closed through its connection's close callback.
  void (*closed)(void* arg, curl_socket_t fd) noexcept = nullptr;
  // A connection opened for `easy`, known by `ends` (connection_ends), is
  // about to carry its first request: its socket, handed to the transfer's
  // connection from now on; CURL_SOCKET_BAD when none is recorded.
  curl_socket_t (*connected)(void* arg, CURL* easy, const std::string& ends) noexcept = nullptr;
  void* arg = nullptr;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Clock = std::chrono::steady_clock;

  Transfer(HttpRequest r, std::shared_ptr<const TransportConfig> c, std::shared_ptr<ConnectionLender> l,
           ExchangeHandler h, boost::asio::any_io_executor ex);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const HttpRequest request;
  // Its client's settings, and the lender of its client's connections.
  const std::shared_ptr<const TransportConfig> config;
  const std::shared_ptr<ConnectionLender> lender;

  // ---- the outcome and its delivery ----
  Delivery& delivery() noexcept { return delivery_; }
  bool claimed() const noexcept { return delivery_.claimed(); }
  // Completes its handler (see Delivery::complete); true when this did.
  bool complete(boost::system::error_code ec, ExchangeResult result) noexcept;

  // ---- its connection ----
  bool has_connection() const noexcept { return conn_ != nullptr; }
  // Borrows a connection from its client, unless it has one: nothing when
  // it has one, else the error to fail it with (the client is gone, or a
  // resource ran out).
  std::optional<HttpError> borrow_connection() noexcept;
  // What becomes of the connection's handle when the connection goes back
  // to whoever lent it:
  // - Reusable: the handle is kept for the connection's next transfer;
  // - Spent: closed (the transfer failed, and may have left it half way);
  // - Stuck: left inside a multi handle that broke (retired for want of
  //   memory), untouched, and the connection's sockets closed by hand to
  //   free their descriptors.
  enum class Handle { Reusable, Spent, Stuck };
  // Out of its multi handle for good: its connection goes back.
  void give_back_connection(Handle h) noexcept;

  // ---- one attempt in libcurl ----
  // Sets its connection's handle up for this request, its sockets said to
  // `events` as they open and close; or says why it cannot be (memory, as
  // MemoryError).
  std::optional<HttpError> prepare(const SocketEvents& events);
  CURL* easy() const noexcept { return easy_; }
  // Back to a blank attempt, nothing of it sent, to go again from the start
  // on its connection: on a fresh one when `fresh_connect`.
  void restart(bool fresh_connect) noexcept;
  // Its kept connection had bytes (or its end) waiting before the request
  // went out: the attempt stopped unsent (libcurl says aborted).
  bool stale_connection() const noexcept { return attempt_.stale_connection; }
  // A local resource was refused it on the way, outside libcurl's own
  // callbacks (a socket that could not be watched, a multi handle that
  // could not be made): its errno, unless one is known already.
  void refused(int err) noexcept;
  // What was refused when its attempt failed with `rc` (cause.hpp), or 0.
  int failure_errno(CURLcode rc) const noexcept;
  // The outcome of a finished attempt: the answer, or its error.
  ExchangeResult outcome(CURLcode rc, long status) noexcept;
  // The error of an attempt that memory ran out under, inside libcurl.
  HttpError out_of_memory() const noexcept;

  // ---- name lookups of its own (lookup.hpp) ----
  // libcurl was about to look a name up (its cache had no entry): the
  // attempt stopped there, for the module to look the name up, so that a
  // refusal is seen as what it is, and a name server that never answers
  // holds neither the call past its time-out nor the thread that ends it
  // (libcurl's own lookup thread is waited for when its transfer is
  // removed), and hand libcurl the addresses. The names: the URL's host,
  // and the proxy's. Through a proxy, libcurl does not say which name it
  // wants: when both could be meant, the attempt stops, and the code it
  // ends with tells which.
  bool wants_lookup() const noexcept { return attempt_.wants_lookup; }
  // What its driver does with an attempt that stopped for a lookup and
  // ended with `rc`: look the name up (lookup_host), or go again at once,
  // from the start, libcurl then answering the name itself (an address,
  // localhost, or a name libcurl asks for against what the module handed
  // it: libcurl looks names up itself for the rest of the transfer).
  enum class Stopped { LookUp, Again };
  Stopped stopped_for_lookup(CURLcode rc) noexcept;
  // The name to look up: in the ASCII form libcurl connects to
  // (lookup_name).
  const std::string& lookup_host() const noexcept { return looking_up().host; }
  int lookup_port() const noexcept { return looking_up().port; }
  // What the attempt that stopped for it ended with: the code of a name
  // that does not exist (a proxy's CURLE_COULDNT_RESOLVE_PROXY).
  CURLcode lookup_code() const noexcept { return lookup_code_; }
  // The addresses found at `made` (LookupResult::made), handed to libcurl
  // from the next attempt on, while they are fresh (lookup_fresh).
  void looked_up(std::string entry, Clock::time_point made) noexcept;
  // The error of a call whose time-out ran out while its name was looked
  // up, naming that name.
  HttpError lookup_timed_out() const noexcept;
  // Its wait for the lookup (lookup.hpp), while it waits; 0 otherwise. Its
  // driver leaves the wait when the call ends first.
  std::uint64_t lookup_wait = 0;

  // ---- its time-out ----
  // The whole request's, from the moment the transfer is made: it covers a
  // wait for room and every attempt after it (each gets what remains).
  // None for a time-out too long for the clock to hold.
  const std::optional<Clock::time_point>& deadline() const noexcept { return deadline_; }
  bool expired(Clock::time_point now = Clock::now()) const noexcept { return deadline_ && now >= *deadline_; }
  // The error its attempt ends with when its time-out runs out while it is
  // in libcurl, whatever libcurl's own timers hold (it keeps a transfer's
  // timers in one list, and may drop one that falls within a millisecond
  // of another as past): in libcurl's own words for the phase it is in. An
  // answer's head come already makes it the answer's error.
  ExchangeResult timed_out(long status) noexcept;

  // ---- waiting for room (room.hpp) ----
  // Kept by its multi handle: the room mark as its attempt began, whether
  // it went again once already for want of a descriptor (it goes again
  // only once), and how its last attempt ended in libcurl.
  struct RoomWait {
    std::uint64_t mark = 0;
    std::uint64_t ticket = 0;  // the request for room it waits on (its driver's count)
    bool retried = false;
    CURLcode rc = CURLE_OK;
    long status = 0;
  };
  RoomWait room;

 private:
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
  static int on_prereq(void* user, char* primary_ip, char*, int primary_port, int local_port);
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr);
  static int on_lookup_start(void*, void*, void* user);
  const std::string& proxy() const noexcept;
  // Which names libcurl may be asking for, on its `nth` lookup of this
  // attempt (from 0).
  enum class Asked : std::uint8_t { None, Target, Proxy, Either };
  Asked asked_for(int nth) const noexcept;
  // Works out the names, once (prepare). Throws std::bad_alloc.
  void find_names();
  // Adds the entries of this attempt's names to resolve_list_: false for
  // want of memory. Throws std::bad_alloc.
  bool hand_names();
  void release_attempt() noexcept;

  // What one attempt collects from libcurl's callbacks.
  struct Attempt {
    Response response;
    bool head_done = false;  // the final answer's header block has ended
    // A head-only request ended the transfer at the end of a 2xx head (the
    // header callback refused the blank line); `head_status` is that status.
    bool stopped_at_head = false;
    long head_status = 0;
    bool length_looked_up = false;
    std::size_t declared = 0;  // the body's length as its head announced it; 0 when unknown
    // The body is checked for UTF-8 a piece at a time, while the bytes are
    // fresh in the cache and while a blocking caller would only wait for
    // the next ones.
    json::Utf8Progress utf8;
    bool stale_connection = false;
    bool wants_lookup = false;
    Asked asked = Asked::None;  // which name the attempt stopped for
    int lookups = 0;            // the lookups libcurl started, or was about to
    // Its phase, as its time-out tells it (timed_out): libcurl looking a
    // name up itself, a socket opened, the request about to go out.
    Clock::time_point began{};
    bool resolving = false;
    bool opened = false;
    bool connected = false;
    // A local resource was refused on the way (a socket, the descriptors
    // of a name lookup, an answer's storage): the errno, told in the
    // error's text (cause.hpp).
    int resource_errno = 0;
    // libcurl's failed allocations when the attempt began: an out-of-memory
    // result is memory only when they grew meanwhile (libcurl says the
    // same of a size limit).
    std::uint64_t alloc_failures = 0;
    char errbuf[CURL_ERROR_SIZE] = {};
  };

  std::optional<Clock::time_point> deadline_;
  // A name the module looks up for libcurl: what it found
  // ("+host:port:addresses"), or the cache had.
  struct Name {
    std::string host;  // in ASCII; empty: none to look up (an address, localhost)
    int port = 0;
    std::string entry;
    Clock::time_point made{};  // when its addresses were found (lookup_fresh)
    bool handed = false;       // this attempt hands libcurl its addresses
  };
  Name target_, proxy_;
  // The proxy's host as its setting gives it (in messages); an IPv4
  // address's entry, which spares libcurl asking for it.
  std::string proxy_shown_;
  std::string proxy_address_;
  bool proxy_takes_address_ = false;  // a SOCKS proxy that libcurl hands the target's address
  // Whether libcurl goes by the proxy (and asks for its name) or, the host
  // exempted by NO_PROXY, straight to the host (and asks for the host's),
  // once known; with no NO_PROXY list, by the proxy.
  enum class Route : std::uint8_t { Unknown, Proxy, Direct };
  Route route_ = Route::Unknown;
  bool names_found_ = false;
  bool libcurl_looks_up_ = false;  // for the rest of the transfer
  bool looking_proxy_ = false;     // the name it stopped for is the proxy's
  int stops_ = 0;                  // attempts stopped for a name
  CURLcode lookup_code_ = CURLE_COULDNT_RESOLVE_HOST;
  const Name& looking_up() const noexcept { return looking_proxy_ ? proxy_ : target_; }
  curl_slist* resolve_list_ = nullptr;
  Delivery delivery_;
  // The connection it runs on, from the lender until it goes back, and
  // that connection's handle while it is in a multi handle.
  std::shared_ptr<Connection> conn_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool fresh_connect_ = false;
  Attempt attempt_;
  SocketEvents events_;
};

}  // namespace veltrane::core
