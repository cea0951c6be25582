// The catalogue's market-list answer, natively: a list of realistic markets
// (every member the catalogue sends) read into records and into the JSON
// values the Python Market objects hold. Prints the time per answer and MB/s
// of the one-pass reading (body to values, as the clients read answers), of
// the record reading, and of the record reading followed by the writer.
//
//   python3 tests/python/fakes/gamma_data.py > markets.json
//   gamma_bench markets.json [rounds]        (or GAMMA_MARKETS_JSON=markets.json)
//
// Without a file it prints why and exits 0, so `make bench` goes on.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gamma/records/market.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = veltrane::json;
namespace gamma = veltrane::gamma;

namespace {

template <class F>
double us_per_round(int rounds, F&& f) {
  f();  // warm up
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return secs / rounds * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : std::getenv("GAMMA_MARKETS_JSON");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  if (path == nullptr || *path == '\0') {
    std::printf("gamma_bench: skipped, no market list (give a file or set GAMMA_MARKETS_JSON; "
                "python3 tests/python/fakes/gamma_data.py > FILE makes one)\n");
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("gamma_bench: skipped, cannot open %s\n", path);
    return 0;
  }
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  using List = std::vector<gamma::Market>;
  auto check = json::from_body<List>(body);
  if (!check) {
    std::fprintf(stderr, "gamma_bench: the market list does not read: %s\n",
                 check.error().text().c_str());
    return 1;
  }
  auto one = json::value_from_text<List>(body);
  if (!one || *one != json::to_value(*check)) {
    std::fprintf(stderr, "gamma_bench: the one-pass values differ from the written records\n");
    return 1;
  }

  volatile std::size_t sink = 0;
  const double fused = us_per_round(rounds, [&] {
    auto v = json::value_from_text<List>(body);
    sink = sink + v->as_array().size();
  });
  const double read = us_per_round(rounds, [&] {
    auto l = json::from_body<List>(body);
    sink = sink + l->size();
  });
  const double both = us_per_round(rounds, [&] {
    auto l = json::from_body<List>(body);
    json::Value v = json::to_value(*l);
    sink = sink + v.as_array().size();
  });
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("catalogue markets: %zu markets, %.0f KB body, %d rounds\n", check->size(),
              body.size() / 1e3, rounds);
  std::printf("  body to value, one pass:     %8.1f us  %6.0f MB/s\n", fused, mb / fused * 1e6);
  std::printf("  read (UTF-8 check included): %8.1f us  %6.0f MB/s\n", read, mb / read * 1e6);
  std::printf("  body to record to value:     %8.1f us  %6.0f MB/s\n", both, mb / both * 1e6);
  return 0;
}
