// A scripted HTTP/1.1 server on 127.0.0.1 for loopback tests of the pipeline.
//
// Each path (without its query) has a script: a list of answers handed out in
// order, the last one repeating. An answer can wait before it is sent, drop
// the connection instead, come after an informational head, or send its head
// and hold back its body or break it off. Connections are kept alive. Every request is
// logged (method, target with query, headers, body, connection number).
// core_tls_server.hpp serves the same scripts over TLS.
//
//   TestServer server;
//   server.script("/tags", {{.status = 429, .headers = {{"Retry-After", "1"}}},
//                           {.status = 200, .body = "[]"}});
//   ... server.url("/") ... server.requests("/tags") ...
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace veltrane::testing {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool drop = false;                   // close the connection instead of answering
  std::string body;
  // Send the head (Content-Length of `body`) and then hold the connection
  // without sending the body, until the client closes it or the server stops.
  bool hold_body = false;
  // With hold_body: after the head, the body but its last byte is sent a
  // byte at a time, this far apart, before the connection is held.
  std::chrono::milliseconds trickle{0};
  // Send the head (Content-Length of `body`) and the first half of the body,
  // then close the connection.
  bool cut_body = false;
  // Send the head (Content-Length of `body`) and the first half of the body,
  // then hold the connection like hold_body.
  bool stall_body = false;
  // An informational head ("HTTP/1.1 1xx") sent before the answer's own.
  int informational = 0;
};

struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it came on
  std::chrono::steady_clock::time_point at;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
  // First value of a header, names compared without case; "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return true;
    }
    return false;
  }
};

class TestServer {
 public:
  // Serves one accepted connection (its number given) on the server's
  // thread: by default plain HTTP (serve_http on the socket itself); a
  // wrapper may first set up another layer on the socket and then run
  // serve_http over that.
  using Wrap = std::function<boost::asio::awaitable<void>(TestServer&, boost::asio::ip::tcp::socket, std::size_t)>;

  TestServer() : TestServer(Wrap{}, "http") {}
  TestServer(Wrap wrap, std::string scheme)
      : wrap_(std::move(wrap)), scheme_(std::move(scheme)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto* s : sockets_) s->close(ec);
    });
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = Script{std::move(replies), 0};
  }

  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Received> requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : log_)
      if (r.path() == path) out.push_back(r);
    return out;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
  }
  std::size_t connections() const { return connections_.load(); }

  // Blocks until at least n requests have arrived (or the timeout passes).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
  }

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };

  Reply next_reply(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.replies.empty()) return Reply{.status = 404, .body = "not found"};
    auto& s = it->second;
    Reply r = s.replies[std::min(s.next, s.replies.size() - 1)];
    if (s.next < s.replies.size()) ++s.next;
    return r;
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 302: return "Found";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 425: return "Too Early";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      const std::size_t id = ++connections_;
      if (wrap_)
        boost::asio::co_spawn(io_, wrap_(*this, std::move(socket), id), boost::asio::detached);
      else
        boost::asio::co_spawn(io_, serve(std::move(socket), id), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::size_t id) {
    co_await serve_http(socket, socket, id);
  }

 public:
  // Answers the requests of one connection by their scripts, reading and
  // writing through `stream`, which runs over `socket` (the same object for
  // plain HTTP). Runs on the server's thread, till the connection ends.
  template <class Stream>
  boost::asio::awaitable<void> serve_http(Stream& stream, boost::asio::ip::tcp::socket& socket, std::size_t id) {
    using boost::asio::use_awaitable;
    sockets_.insert(&socket);
    struct Forget {
      TestServer* s;
      boost::asio::ip::tcp::socket* sock;
      ~Forget() { s->sockets_.erase(sock); }
    } forget{this, &socket};
    boost::asio::streambuf buf;
    try {
      for (;;) {
        std::size_t n = co_await boost::asio::async_read_until(stream, buf, "\r\n\r\n", use_awaitable);
        std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
        buf.consume(n);

        Received r;
        r.connection = id;
        r.at = std::chrono::steady_clock::now();
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        r.method = request_line.substr(0, sp1);
        r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        std::size_t content_length = 0;
        while (pos < head.size()) {
          auto e = head.find("\r\n", pos);
          if (e == pos || e == std::string::npos) break;
          std::string line = head.substr(pos, e - pos);
          pos = e + 2;
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          r.headers.emplace_back(name, value);
          std::string lower = name;
          for (auto& c : lower) c = static_cast<char>(std::tolower(c));
          if (lower == "content-length") content_length = std::stoul(value);
        }
        if (content_length > 0) {
          if (buf.size() < content_length)
            co_await boost::asio::async_read(stream, buf, boost::asio::transfer_exactly(content_length - buf.size()),
                                             use_awaitable);
          r.body.assign(boost::asio::buffers_begin(buf.data()),
                        boost::asio::buffers_begin(buf.data()) + content_length);
          buf.consume(content_length);
        }

        Reply reply = next_reply(r.path());
        {
          std::lock_guard lock(mutex_);
          log_.push_back(r);
        }
        cv_.notify_all();

        if (reply.delay.count() > 0) {
          boost::asio::steady_timer t(io_, reply.delay);
          co_await t.async_wait(use_awaitable);
        }
        if (reply.drop) {
          boost::system::error_code ec;
          socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
          socket.close(ec);
          co_return;
        }
        std::string out;
        if (reply.informational != 0) out = "HTTP/1.1 " + std::to_string(reply.informational) + " Info\r\n\r\n";
        out += "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        if (r.method != "HEAD") out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        if (r.method != "HEAD" && !reply.hold_body) {
          const bool half = reply.cut_body || reply.stall_body;
          out += half ? std::string_view(reply.body).substr(0, reply.body.size() / 2) : std::string_view(reply.body);
        }
        co_await boost::asio::async_write(stream, boost::asio::buffer(out), use_awaitable);
        if (reply.cut_body) {
          boost::system::error_code ec;
          socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
          socket.close(ec);
          co_return;
        }
        if (reply.hold_body && reply.trickle.count() > 0) {
          for (std::size_t i = 0; i + 1 < reply.body.size(); ++i) {
            boost::asio::steady_timer t(io_, reply.trickle);
            co_await t.async_wait(use_awaitable);
            co_await boost::asio::async_write(stream, boost::asio::buffer(reply.body.data() + i, 1), use_awaitable);
          }
        }
        if (reply.hold_body || reply.stall_body) {
          // Waits for the client to close; what it sends is not answered.
          char sink[512];
          for (;;) co_await stream.async_read_some(boost::asio::buffer(sink), use_awaitable);
        }
      }
    } catch (const std::exception&) {
      // The client closed the connection, or the server is stopping.
    }
  }

 private:
  // State the connection coroutines touch comes first: it must outlive the
  // io_context, whose destructor destroys the suspended coroutines.
  Wrap wrap_;
  std::string scheme_;
  std::set<boost::asio::ip::tcp::socket*> sockets_;  // server thread only
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<Received> log_;
  std::atomic<std::size_t> connections_{0};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace veltrane::testing
