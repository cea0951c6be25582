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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "core/cause.hpp"
#include "core/connect.hpp"
#include "core/delivery.hpp"
#include "core/exchange_types.hpp"
#include "core/peer_names.hpp"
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
  // `handed` is the socket the module's connect handed to libcurl for it,
  // if any: that one, which libcurl opened for nothing else.
  curl_socket_t (*connected)(void* arg, CURL* easy, curl_socket_t handed, const std::string& ends) noexcept =
      nullptr;
  // The transfer of `easy` leaves the multi handle, its connection not yet
  // given back.
  void (*released)(void* arg, CURL* easy) noexcept = nullptr;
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
  // - Stuck: taken out of a multi handle that broke (retired for want of
  //   memory) and cleaned up by libcurl: closed; the connection's sockets
  //   that libcurl left open are closed by hand to free their descriptors,
  //   and its share, which may still list them, is left untouched. A
  //   connection that libcurl left nothing open in is given back as for
  //   Spent.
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
  // on its connection: on a fresh one when `fresh_connect`. A descriptor the
  // attempt was refused stays known (timed_out).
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
  // One of libcurl's allocations failed while it worked on this transfer
  // (curl_memory.hpp): whatever libcurl makes of it from then on, its
  // outcome is that memory ran out.
  void mark_curl_memory_failed() noexcept { curl_memory_failed_ = true; }
  bool curl_memory_failed() const noexcept { return curl_memory_failed_; }

  // ---- its names and its new connections (peer_names.hpp, connect.hpp) ----
  // The attempt stopped before libcurl could go on: libcurl wanted a socket
  // for a connection the module has not made (the open-socket callback
  // says which name, by the address it asks for), or, for a SOCKS proxy
  // that is handed the target's address, the target's name must be looked
  // up first. Such an attempt ends at once (libcurl says it could not
  // connect), and its driver does what next_step() says.
  bool stopped() const noexcept { return attempt_.stop != Stop::None; }
  // What comes after a stopped attempt (read once; the stop is then
  // forgotten):
  // - LookUp: the name (lookup_host) is looked up by the module; then
  //   after_lookup() says;
  // - Connect: the module connects to connect_addresses(), then hands the
  //   socket to the next attempt (connected()), or the call fails
  //   (connect_failed());
  // - Again: the attempt goes again from the start;
  // - Fail: the stopped attempt's failure stands (stopped too often).
  enum class Next { LookUp, Connect, Again, Fail };
  Next next_step() noexcept;
  // Before an attempt goes to libcurl: when it will need a new connection
  // to its target (its connection holds none, or a fresh one is wanted)
  // and no proxy is set, the module connects at once (Connect), or looks
  // the name up first (LookUp), rather than start libcurl only for it to
  // stop at its open-socket callback; else Again: the attempt goes to
  // libcurl.
  Next first_step() noexcept;
  // The name to look up: in the ASCII form libcurl connects to
  // (lookup_name).
  const std::string& lookup_host() const noexcept { return names_.name(looking_).host; }
  int lookup_port() const noexcept { return names_.name(looking_).port; }
  // The code of the name's failure, should it not exist (a proxy's
  // CURLE_COULDNT_RESOLVE_PROXY).
  CURLcode lookup_code() const noexcept {
    return looking_ == PeerNames::Which::Proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
  }
  // The addresses found at `made` (LookupResult::made), used for new
  // connections while they are fresh (lookup_fresh); then Connect, Again,
  // or, found too long ago, LookUp anew.
  Next looked_up(std::string entry, Clock::time_point made) noexcept;
  // The error of a call whose time-out ran out while its name was looked
  // up, naming that name, and what ran out: `thread_refused`, the errno of
  // the lookup thread the system refused (leave_lookup), whose lookup still
  // waited for a thread; else the descriptor refused an attempt before, as
  // timed_out tells it.
  HttpError lookup_timed_out(int thread_refused = 0) const noexcept;
  // Its wait for the lookup (lookup.hpp), while it waits; 0 otherwise. Its
  // driver leaves the wait when the call ends first.
  std::uint64_t lookup_wait = 0;

  // The addresses of the name its connection is made to, in lookup order.
  // Throws std::bad_alloc.
  std::vector<PeerAddress> connect_addresses() const;
  // Its connect while it is made (its driver starts and steps it, and
  // closes it when the call ends first).
  Connect& connect() noexcept { return connect_; }
  // The connect answered on `fd` from `at`: the next attempt (after
  // restart()) hands libcurl that address alone, and the socket, as a
  // connection made already.
  void connected(int fd, const PeerAddress& at) noexcept;
  // The connect failed: the attempt fails as libcurl's connect would
  // (CURLE_COULDNT_CONNECT, in its words), what was refused noted.
  void connect_failed() noexcept;
  // When its driver is to wake for its connect (its next address, or its
  // time-out), as its driver keeps it; none while it is not connecting.
  std::optional<Clock::time_point> connect_wake;
  // A new connection's set-up (the module's attempts, then the proxy's and
  // the TLS handshakes on the socket that answered) is given up 10 s after
  // it began, or at the call's time-out when that comes first.
  static constexpr std::chrono::milliseconds kConnectTimeout{10000};
  // Its connect begins at `now`: when its set-up is to end.
  Clock::time_point begin_connect(Clock::time_point now) noexcept;
  // While a connection is being made for it: when its set-up ends.
  const std::optional<Clock::time_point>& connect_end() const noexcept { return connect_end_; }
  // Its handshakes are over (the request goes out on the connection): the
  // set-up's end no longer counts.
  bool set_up() const noexcept { return attempt_.connected; }
  // Its attempt is to be handed the socket its connect made.
  bool handing_socket() const noexcept { return ready_fd_ >= 0; }
  // When its multi handle ends it unless it has ended before: its time-out,
  // or its set-up's end, whichever comes first (kept by that handle).
  std::optional<Clock::time_point> watched_until;

  // ---- its time-out ----
  // The whole request's, from the moment the transfer is made: it covers a
  // wait for room and every attempt after it (each gets what remains).
  // None for a time-out too long for the clock to hold.
  const std::optional<Clock::time_point>& deadline() const noexcept { return deadline_; }
  bool expired(Clock::time_point now = Clock::now()) const noexcept { return deadline_ && now >= *deadline_; }
  // The error its attempt ends with when its time-out runs out while it is
  // in libcurl, whatever libcurl's own timers hold (it keeps a transfer's
  // timers in one list, and may drop one that falls within a millisecond
  // of another as past): in libcurl's own words for the phase it is in,
  // the time counted from the exchange's start. An answer's head come
  // already makes it the answer's error. A call still without a connection
  // after an attempt was refused a descriptor ran out of descriptors: that
  // refusal is its cause ("Too many open files"), whatever waits and
  // attempts came between.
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
  static int on_socket_options(void* user, curl_socket_t fd, curlsocktype);
  static int on_lookup_start(void*, void*, void* user);
  const std::string& proxy() const noexcept;
  // Adds the entries of this attempt's names to resolve_list_: false for
  // want of memory.
  bool hand_names() noexcept;
  void release_attempt() noexcept;

  // Why an attempt stopped: libcurl wanted a connection made (to a name's
  // stand-in address, or to an address of a name it was handed), or the
  // target of a SOCKS proxy is looked up before the attempt.
  enum class Stop : std::uint8_t { None, Connect, LookUpFirst };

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
    Stop stop = Stop::None;
    // The socket handed to libcurl as connected already (on_socket_options).
    curl_socket_t handed = CURL_SOCKET_BAD;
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
    char errbuf[CURL_ERROR_SIZE] = {};
  };

  // When the exchange began: the transfer was made, handed over for its
  // call. Its time-out counts from there, and so does the time libcurl's
  // words for a failure tell, however long it waited for its first
  // attempt (a busy thread, a lookup, room) and however many came between.
  const Clock::time_point started_ = Clock::now();
  std::optional<Clock::time_point> deadline_;
  // A descriptor refused an earlier attempt (EMFILE, ENFILE), while no
  // connection has been made for it since: a time-out that ends it before
  // one is made ends a call that ran out of descriptors, and says so.
  int descriptor_refused_ = 0;
  std::optional<Clock::time_point> connect_end_;
  PeerNames names_;
  PeerNames::Which looking_ = PeerNames::Which::Target;  // the name looked up, or connected to
  // An address libcurl asked a socket for that no name of the module's
  // holds: connected to alone.
  std::optional<PeerAddress> asked_;
  int stops_ = 0;  // attempts stopped
  bool lookup_first_ = false;  // the name is looked up before an attempt
  Connect connect_;
  // The socket its connect made, for the next attempt, and its address.
  int ready_fd_ = -1;
  PeerAddress ready_at_;
  curl_slist* resolve_list_ = nullptr;
  Delivery delivery_;
  // The connection it runs on, from the lender until it goes back, and
  // that connection's handle while it is in a multi handle.
  std::shared_ptr<Connection> conn_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool fresh_connect_ = false;
  // For the whole transfer, not an attempt: what a failure left behind
  // (its connection's state, libcurl's caches) outlives the attempt.
  bool curl_memory_failed_ = false;
  Attempt attempt_;
  SocketEvents events_;
};

}  // namespace veltrane::core
