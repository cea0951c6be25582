// The multi handle an exchange thread drives (threads.hpp).
//
// One per exchange thread, shared by the awaited calls of every client tied
// to that thread: libcurl's multi interface in its socket form, with the
// sockets and the timeout that libcurl asks for watched by the thread's
// io_context. Each transfer runs on a kept connection of its own client
// (connection.hpp), so clients never share a connection; the handle
// costs its wake-up pair once per thread, whatever the number of clients.
//
// A transfer started on the exchange thread (the client's own request
// coroutines run there) goes to libcurl at once; from elsewhere it is
// queued to the thread, except one started on its caller's thread while
// the exchange thread sleeps (threads.hpp, start_here): the caller hands it
// to libcurl itself, under the lock every step on the handle takes, and the
// exchange thread wakes only for the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/curl_multi.hpp"

namespace veltrane::core {

class ExchangeMulti : public std::enable_shared_from_this<ExchangeMulti> {
 public:
  // The one of the exchange thread that runs `ex`, in this fork generation
  // (made on first use; never freed). Throws when it cannot be made.
  static std::shared_ptr<ExchangeMulti> of(boost::asio::io_context::executor_type ex);

  explicit ExchangeMulti(boost::asio::io_context::executor_type ex);
  ExchangeMulti(const ExchangeMulti&) = delete;
  ExchangeMulti& operator=(const ExchangeMulti&) = delete;

  const boost::asio::io_context::executor_type& executor() const noexcept { return ex_; }

  // Runs `t` (its connection lent to it already, or lent on the thread).
  void submit(const std::shared_ptr<Transfer>& t);
  // Takes `t` out (it was cancelled, and completed already).
  void cancel(const std::shared_ptr<Transfer>& t);

 private:
  // One socket that libcurl wants watched.
  // - One that carries a transfer (libcurl reads from it): the reactor
  //   watches libcurl's own descriptor, and lets go of it without closing
  //   it (`release`): a duplicate would double what every call in flight
  //   costs. libcurl closes such a socket only through its connection's
  //   callbacks, which tell this handle first (forget_fd), so that letting
  //   go later never touches another descriptor.
  // - One that libcurl still connects: watched through a duplicate of our
  //   own (`own`), until libcurl reads from it. libcurl 7.88 closes a
  //   connect attempt it gives up on (a transfer removed while it
  //   connects, an attempt that failed or lost) with no word to anyone, and
  //   says it no longer wants it watched only afterwards, when its number
  //   may already name another descriptor, another thread's among them.
  struct Socket {
    explicit Socket(const boost::asio::io_context::executor_type& ex) : sd(ex) {}
    ~Socket() { let_go(); }
    void let_go() noexcept {
      if (!sd.is_open()) return;
      const int fd = sd.release();  // libcurl's is never closed here
      if (own && fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    boost::asio::posix::stream_descriptor sd;
    int want = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;  // libcurl is done with it; waits still queued must not act
    bool own = false;   // the descriptor watched is a duplicate of our own
  };

  // Runs `f` on the exchange thread: at once when called there, else
  // queued to it.
  template <class F>
  void on_thread(F f);

  // With drive_ held, on whichever thread: lends `t` its connection if it
  // has none, makes the multi handle if there is none, and starts it.
  void begin(const std::shared_ptr<Transfer>& t);
  void start_on_caller(const std::shared_ptr<Transfer>& t);
  bool open_multi();
  void act(curl_socket_t fd, int event);
  void after_call();
  void after_step();
  void retire() noexcept;
  void retire_if_timer_lost() noexcept;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);
  static int arm_timer(CURLM*, long timeout_ms, void* user);
  void wait_for_due();
  static void forget(Socket& sock);
  static void forget_fd(void* self, curl_socket_t fd) noexcept;
  void fail_unwatched(CURL* easy, int err) noexcept;
  void arm(const std::shared_ptr<Socket>& sock, curl_socket_t fd);
  void ready(const std::shared_ptr<Socket>& sock, curl_socket_t fd, int event);

  boost::asio::io_context::executor_type ex_;
  boost::asio::steady_timer timer_;
  CurlMulti multi_;
  bool timer_armed_ = false;     // timer_ has a wait that has not fired
  // When libcurl wants to be called for its time-out (none: it wants no
  // call). The wait armed may end sooner: it then waits on until this.
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::uint64_t timer_generation_ = 0;
  bool kick_ = false;             // libcurl asked for a zero time-out inside its call
  bool timer_lost_ = false;       // a time-out libcurl asked for is watched by nothing
  // Held by whichever thread drives libcurl and the state below: the
  // exchange thread in each of its steps, or a caller in start_on_caller.
  std::mutex drive_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

}  // namespace veltrane::core
