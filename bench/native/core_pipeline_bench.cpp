// Requests per second through the HTTP core's send pipeline against a
// loopback server: 64 calls in flight, a tiny body and a 200 KB JSON body,
// on 1 and 2 runtime threads; the body taken as text (no decoding) and
// decoded into a JSON value.
//
// The server is a lean keep-alive HTTP/1.1 responder on its own threads,
// answering every GET with a canned response.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "core/send.hpp"
#include "json/reader.hpp"

namespace asio = boost::asio;
using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

// Both answers are built once and then sent as they are, so the server does little work per call
// beside the client being measured.
class CannedServer {
 public:
  CannedServer(std::string small, std::string large, int threads)
      : small_(answer(small)), large_(answer(large)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.set_option(asio::ip::tcp::no_delay(true));
    // The accept loop is queued before the threads start: io_context::run returns at once when
    // there is no work, and the threads would end before the first connection.
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CannedServer() {
    // Stopping makes run() return even though the accept loop never ends; without it the joins
    // would wait forever.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // The constructor binds to port 0, so the system picks a free port and the number has to be
  // asked of the acceptor.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // The Content-Length tells the client where the body ends, so the connection can stay open for
  // the next request.
  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      // Several threads run io_, so each connection gets its own strand: its steps never overlap,
      // while different connections still run in parallel.
      auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  // Owns its socket, so returning on a read or write error also closes the connection. Between
  // reads, `have` counts the unanswered bytes, which sit at the front of buf.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string buf(64 * 1024, '\0');
    std::size_t have = 0;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = co_await socket.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      have += n;
      // Answer every complete request head in the buffer (GETs, no bodies).
      std::size_t start = 0;
      for (;;) {
        auto end = std::string_view(buf.data() + start, have - start).find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        std::string_view head(buf.data() + start, end);
        // The space before the slash ties the match to the path in "GET /large HTTP/1.1". A head
        // without it gets the small answer.
        const std::string& out = head.find(" /large") != std::string_view::npos ? large_ : small_;
        // Waiting for the whole write keeps the answers in request order when one read brings
        // several heads.
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        start += end + 4;
      }
      // Keeps the start of a head that is not complete yet. With a 100-byte head, its 4-byte end
      // and 30 bytes of the next, start is 104 and have 134, so 30 bytes move to the front. The
      // ranges may overlap, hence memmove.
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    }
  }

  // Declared before io_ and so destroyed after it: coroutines still suspended are dropped with
  // io_, and their writes refer to these strings.
  std::string small_, large_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

std::string large_body() {
  // About 200 KB of order-book-like levels.
  std::string s = "{\"bids\":[";
  // The size is tested before each level is added, so the text ends at most one level and the
  // closing brackets past 200 * 1024 bytes. Prices run from 0.100 to 0.999 and then start again.
  for (int i = 0; s.size() < 200 * 1024; ++i) {
    if (i) s += ',';
    s += "{\"price\":\"0." + std::to_string(100 + i % 900) + "\",\"size\":\"" + std::to_string(1000 + i) + ".25\"}";
  }
  s += "]}";
  return s;
}

struct Row {
  const char* body;
  const char* decode;
  int threads;
  double per_second;
  std::size_t errors;
};

// Starts 64 workers that each send one call after another, which keeps up to 64 in flight, and
// blocks until the last has ended. `decode` turns the body into the call's result, and its cost is
// part of the rate.
template <class Decode>
Row run(const core::HttpClient& client, const char* path, const char* body_name, const char* decode_name,
        Decode decode, int threads, int total) {
  constexpr int kInFlight = 64;
  core::Runtime rt(threads);
  std::atomic<std::size_t> errors{0};
  std::atomic<int> done{0};
  std::promise<void> finished;
  auto errors_of = [](core::Response&& r) { return core::core_error_from_response(std::move(r)); };
  const auto t0 = Clock::now();
  for (int w = 0; w < kInFlight; ++w) {
    // The division drops the remainder: 4000 calls give 62 per worker, 3968 in all, and the rate
    // below uses that same product. A total under 64 sends nothing.
    const int share = total / kInFlight;
    // The lambda captures nothing and takes what it needs as parameters, because a coroutine's
    // frame keeps its parameters but not the captures of a temporary lambda. `errors` goes by
    // pointer, valid because this function waits for the workers.
    asio::co_spawn(
        asio::make_strand(rt.executor()),
        [](core::HttpClient c, std::string p, int n, Decode dec, decltype(errors_of) err,
           std::atomic<std::size_t>* errs) -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            core::Request req(c, p);
            auto r = co_await core::send_request(std::move(req), dec, err);
            if (!r) ++*errs;
          }
        }(client, path, share, decode, errors_of, &errors),
        [&](std::exception_ptr) {
          // Exactly one worker sees the count reach 64, so the promise is set once. A worker that
          // ended by an exception is counted too, so the wait cannot hang on it.
          if (++done == kInFlight) finished.set_value();
        });
  }
  finished.get_future().wait();
  // Read before the runtime stops, so the shutdown is not in the time.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  rt.stop_and_join();
  return Row{body_name, decode_name, threads, (total / kInFlight * kInFlight) / secs, errors.load()};
}

}  // namespace

int main(int argc, char** argv) {
  // Optional filter: "tiny" or "large" runs only that body size.
  const std::string only = argc > 1 ? argv[1] : "";
  const double scale = std::getenv("BENCH_SCALE") ? std::atof(std::getenv("BENCH_SCALE")) : 1.0;
  CannedServer server(R"({"mid":"0.5"})", large_body(), 2);
  core::ClientConfig cfg;
  cfg.base_url = server.base();
  cfg.timeout_ms = 30000;
  auto client = core::http_client_new(cfg);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().display().c_str());
    return 1;
  }
  // Gives back just the length, so these rows show the pipeline without JSON work; the gap to the
  // "json value" rows is the cost of decoding.
  auto as_text = [](std::string_view text) -> std::expected<std::size_t, json::Error> { return text.size(); };
  auto as_value = [](std::string_view text) { return json::from_text<json::Value>(text); };

  // Warm the connections up.
  run(*client, "/small", "warm", "text", as_text, 1, 640);

  std::vector<Row> rows;
  // BENCH_SCALE=0.1 makes these 4000 and 400 calls; the warm-up above is not scaled.
  const int small_n = static_cast<int>(40000 * scale), large_n = static_cast<int>(4000 * scale);
  for (int threads : {1, 2}) {
    if (only.empty() || only == "tiny") {
      rows.push_back(run(*client, "/small", "tiny", "text", as_text, threads, small_n));
      rows.push_back(run(*client, "/small", "tiny", "json value", as_value, threads, small_n));
    }
    if (only.empty() || only == "large") {
      rows.push_back(run(*client, "/large", "200 KB", "text", as_text, threads, large_n));
      rows.push_back(run(*client, "/large", "200 KB", "json value", as_value, threads, large_n));
    }
  }
  std::printf("core pipeline, loopback, 64 in flight\n");
  std::printf("%-8s %-11s %8s %12s %7s\n", "body", "decode", "threads", "requests/s", "errors");
  for (const auto& r : rows)
    std::printf("%-8s %-11s %8d %12.0f %7zu\n", r.body, r.decode, r.threads, r.per_second, r.errors);
  return 0;
}
