// One transfer: a request on its way through libcurl, the options and
// callbacks of its easy handle, and the outcome it hands its awaiting
// side.
//
// A transfer runs on one of a client's kept connections (connection.hpp),
// in whichever multi handle drives it (curl_multi.hpp): an exchange
// thread's, or one its caller's thread drives for a blocking call. Knowing
// neither, it only sets its handle up, collects the answer, and completes:
// `complete` posts the outcome to the awaiting side's executor.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "core/cause.hpp"
#include "core/exchange_types.hpp"
#include "json/utf8.hpp"

namespace veltrane::core {

class Connection;        // connection.hpp
class ConnectionLender;  // connection_shelf.hpp


using ExchangeHandler = boost::asio::any_completion_handler<ExchangeSignature>;

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Boost 1.81's any_completion_handler must not be move-assigned (its move
  // assignment wraps the handler in itself): construct it in place. `ex` is
  // made never-blocking here, once: the completion is handed to it with no
  // copy of it made on the way (see complete()).
  Transfer(HttpRequest r, ExchangeHandler h, boost::asio::any_io_executor e);

  // Completes the handler with `ec` and `result` on its own executor, unless
  // another side completed it first (`claimed`). Never throws: should even
  // the memory held back for it be spent, the transfer keeps itself for
  // good (its caller then waits; see `undelivered`).
  // True when this call completed it.
  bool complete(boost::system::error_code ec, ExchangeResult result) noexcept;
  // For a transfer that ran on the thread that waits for it (a blocking
  // call, from inside its own start): when its outcome could not be posted
  // for want of memory, the handler runs here instead, so that the caller
  // is let go.
  void complete_undelivered_here();

  // Sets `easy` (its connection's handle) up for this request, or says why
  // it cannot be (memory, as MemoryError).
  std::optional<HttpError> prepare(CURL* easy);
  // Frees what prepare made for one attempt (the header list).
  void release_attempt() noexcept;
  // Back to a blank attempt, to go again from the start (nothing of it was
  // sent).
  void reset_attempt() noexcept;

  // Out of its multi handle for good: the handle goes back to the
  // connection (not to be used again when its transfer `failed`), and the
  // connection to whoever lent it.
  void give_back_connection(bool failed) noexcept;
  // Left inside a multi handle that broke (retired for want of memory): the
  // connection's sockets are closed by hand to free their descriptors, and
  // its libcurl objects are left as they are.
  void leave_connection() noexcept;

  // What was refused when its attempt failed with `rc` (cause.hpp), or 0.
  int failure_errno(CURLcode rc) const noexcept;
  // The outcome of a finished attempt: the answer, or its error.
  ExchangeResult outcome(CURLcode rc, long status);

  HttpRequest request;
  ExchangeHandler handler;
  std::optional<boost::asio::any_io_executor> ex;
  // The outcome on its way to the handler (complete).
  std::optional<std::pair<boost::system::error_code, ExchangeResult>> pending;
  // Set only when the outcome could not be posted even with the memory held
  // back for that: the transfer is kept rather than dropped (see
  // complete_undelivered_here).
  std::shared_ptr<Transfer> undelivered;
  // Set by whichever side completes the handler first: the answer, or a
  // cancellation with operation_aborted.
  std::atomic<bool> claimed{false};
  // While the completing thread is inside the post: the posted step waits
  // for it to leave before it runs the handler (see complete()).
  std::atomic<bool> posting{false};
  std::thread::id poster;  // the thread inside it

  // Its client's settings, and the lender of its client's connections.
  std::shared_ptr<const TransportConfig> config;
  std::shared_ptr<ConnectionLender> lender;
  // The connection it runs on, from the lender until it goes back.
  std::shared_ptr<Connection> conn;
  CURL* easy = nullptr;  // conn's handle, while in a multi handle
  curl_slist* header_list = nullptr;
  Response response;
  bool head_done = false;  // the final answer's header block has ended
  // A head-only request ended the transfer at the end of a 2xx head (the
  // header callback refused the blank line); `head_status` is that status.
  bool stopped_at_head = false;
  long head_status = 0;
  bool length_looked_up = false;
  std::size_t declared = 0;  // the body's length as its head announced it; 0 when unknown
  // The body is checked for UTF-8 a piece at a time, while the bytes are
  // fresh in the cache and while a blocking caller would only wait for the
  // next ones.
  json::Utf8Progress utf8;
  // The kept connection had bytes (or its end) waiting before the request
  // went out: the transfer was stopped unsent and goes again on a new one.
  bool stale_connection = false;
  bool fresh_connect = false;
  // A local resource was refused on the way (a socket, the descriptors of
  // a name lookup, an answer's storage): the errno, told in the error's
  // text (cause.hpp).
  int resource_errno = 0;
  // The room mark as its attempt began (room.hpp), and whether it went
  // again once already for want of a descriptor (it goes again only once).
  std::uint64_t room_mark = 0;
  bool room_retried = false;
  // How its last attempt ended in libcurl, kept while it waits for room.
  CURLcode last_rc = CURLE_OK;
  long last_status = 0;
  // libcurl's failed allocations when the attempt began: an out-of-memory
  // result is memory only when they grew meanwhile (libcurl says the same
  // of a size limit).
  std::uint64_t alloc_failures = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Takes again the memory held back for delivering outcomes, once a
// shortage used it.
void hold_back_memory() noexcept;

}  // namespace veltrane::core
