// The catalogue's market-list answer, natively: a list of realistic markets
// (every member the catalogue sends) read into records and into the JSON
// values the Python Market objects hold, beside simdjson's parse of the
// same bytes. Prints the time per answer and MB/s of the decode the clients
// do (the UTF-8 check, then body to values in one pass), of the one pass
// alone, of the record reading, and of the record reading followed by the
// writer; the goal line; and the page faults per answer when answers are
// freed on another thread.
//
//   python3 tests/python/fakes/gamma_data.py > markets.json
//   gamma_bench markets.json [rounds] [all|decode|simdjson]
//   (or GAMMA_MARKETS_JSON=markets.json)
//
// Without a file it prints why and exits 0, so `make bench` goes on.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "gamma/records/market.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = veltrane::json;
namespace gamma = veltrane::gamma;

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : std::getenv("GAMMA_MARKETS_JSON");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 140;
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

  const std::string step = argc > 3 ? argv[3] : "all";
  const auto decode = [&] {
    if (!json::utf8_valid(body)) std::abort();
    auto v = json::value_from_text<List>(body);
    return std::move(*v);
  };
  volatile std::size_t sink = 0;
  bench::SimdParse simd(body);
  std::vector<bench::Contender> cs;
  const auto add = [&](const char* name, std::function<void()> f) {
    if (step == "all" || step == name) cs.push_back({name, std::move(f)});
  };
  add("decode", [&] { sink = sink + decode().as_array().size(); });
  add("simdjson", [&] { sink = sink + simd(); });
  add("fused", [&] {
    auto v = json::value_from_text<List>(body);
    sink = sink + v->as_array().size();
  });
  add("read", [&] {
    auto l = json::from_body<List>(body);
    sink = sink + l->size();
  });
  add("both", [&] {
    auto l = json::from_body<List>(body);
    json::Value v = json::to_value(*l);
    sink = sink + v.as_array().size();
  });
  const int batches = cs.size() == 1 ? 1 : 7;
  bench::race(cs, batches, std::max(1, rounds / batches));

  std::printf("catalogue markets: %zu markets, %.0f KB body, %d rounds\n", check->size(),
              body.size() / 1e3, rounds);
  double ours = 0, theirs = 0;
  for (const bench::Contender& c : cs) {
    const char* label = c.name == "decode"     ? "decode (UTF-8 check + one pass):"
                        : c.name == "simdjson" ? "simdjson DOM parse:"
                        : c.name == "fused"    ? "body to value, one pass:"
                        : c.name == "read"     ? "read (UTF-8 check included):"
                                               : "body to record to value:";
    bench::print_row(label, c.us, body.size());
    if (c.name == "decode") ours = c.us;
    if (c.name == "simdjson") theirs = c.us;
  }
  if (ours > 0 && theirs > 0) {
    std::printf("  (simdjson: %s)\n", bench::SimdParse::implementation().c_str());
    bench::goal_line("the decode", ours, theirs);
  }
  if (step == "all")
    std::printf("  page faults per answer freed on another thread: %.1f\n",
                bench::faults_freed_elsewhere(std::min(rounds, 100), decode));
  return 0;
}
