// The large order-book answer, natively: a book of 1,000 levels a side, in
// the indented shape some gateways send (about 170 KB) and compact (about
// 125 KB), read into the record and written into the JSON value the Python
// record object holds, beside simdjson's parse of the same bytes. Prints the
// time per answer of each step and MB/s, the goal line, and the page faults
// per answer when answers are freed on another thread.
//
//   book_bench [levels] [rounds] [all|read|write|both|fused|decode|simdjson] [file]
//
// "both" reads the record and then writes its value; "fused" reads the text
// straight into the value (json::value_from_text); "decode" is what the
// clients do with an answer body: the UTF-8 check, then the one-pass read.
// The goal compares "decode" with simdjson's DOM parse (which validates
// UTF-8 too).
//
// A single step runs alone (for instruction counts under `perf stat`); a
// file replaces the built book.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "clob/records/records.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = veltrane::json;
namespace clob = veltrane::clob;

namespace {

// The shape of an indented dump with four spaces per level.
std::string make_book(unsigned levels) {
  std::string s =
      "{\n"
      "    \"market\": \"0x4c123b1612dd272d1371c17149d439536b3216fdaeeb975729fae923d5a4fd12\",\n"
      "    \"asset_id\": \"19747901227843221402399254588154295973102290229502713418376209370873172659373\",\n"
      "    \"timestamp\": \"1765630000123\",\n"
      "    \"hash\": \"0xfdcf35a60b5bcceeb4fca2f78bd1828c76d25dec\",\n";
  char buf[160];
  std::uint32_t seed = 12345;
  for (const char* side : {"bids", "asks"}) {
    s += "    \"";
    s += side;
    s += "\": [\n";
    for (unsigned i = 0; i < levels; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const unsigned price = side[0] == 'b' ? 1 + i * 499 / levels : 999 - i * 499 / levels;
      std::snprintf(buf, sizeof buf,
                    "        {\n            \"price\": \"0.%03u\",\n"
                    "            \"size\": \"%u.%04u\"\n        }%s\n",
                    price, 1000 + (seed >> 16) % 40000, seed % 10000, i + 1 < levels ? "," : "");
      s += buf;
    }
    s += "    ],\n";
  }
  s +=
      "    \"min_order_size\": \"5\",\n"
      "    \"tick_size\": \"0.001\",\n"
      "    \"neg_risk\": false,\n"
      "    \"last_trade_price\": \"0.500\"\n"
      "}";
  return s;
}

// The same book without whitespace.
std::string compact(const std::string& indented) {
  auto v = json::read_value(indented);
  return json::to_compact(*v);
}

// What the clients do with an answer body.
json::Value decode(std::string_view body) {
  if (!json::utf8_valid(body)) std::abort();
  auto v = json::value_from_text<clob::OrderBook>(body);
  return std::move(*v);
}

int run_shape(const char* shape, const std::string& body, int rounds, const std::string& step) {
  auto check = json::from_body<clob::OrderBook>(body);
  if (!check) {
    std::fprintf(stderr, "bench book does not read: %s\n", check.error().text().c_str());
    return 1;
  }
  if (json::value_from_text<clob::OrderBook>(body) != json::to_value(*check)) {
    std::fprintf(stderr, "the one-pass value differs from the written record\n");
    return 1;
  }

  volatile std::size_t sink = 0;
  bench::SimdParse simd(body);
  std::vector<bench::Contender> cs;
  const auto add = [&](const char* name, std::function<void()> f) {
    if (step == "all" || step == name) cs.push_back({name, std::move(f)});
  };
  add("read", [&] {
    auto b = json::from_body<clob::OrderBook>(body);
    sink = sink + b->bids.size();
  });
  add("write", [&] {
    json::Value v = json::to_value(*check);
    sink = sink + v.as_object().size();
  });
  add("both", [&] {
    auto b = json::from_body<clob::OrderBook>(body);
    json::Value v = json::to_value(*b);
    sink = sink + v.as_object().size();
  });
  add("fused", [&] {
    auto v = json::value_from_text<clob::OrderBook>(body);
    sink = sink + v->as_object().size();
  });
  add("decode", [&] { sink = sink + decode(body).as_object().size(); });
  add("simdjson", [&] { sink = sink + simd(); });
  // Alone (one step) every batch is one run; together, 15 interleaved batches.
  const int batches = cs.size() == 1 ? 1 : 15;
  bench::race(cs, batches, std::max(1, rounds / batches));

  std::printf("order book, %s: %zu + %zu levels, %.0f KB body, %d rounds\n", shape,
              check->bids.size(), check->asks.size(), body.size() / 1e3, rounds);
  double ours = 0, theirs = 0;
  for (const bench::Contender& c : cs) {
    const char* label = c.name == "read"     ? "read (UTF-8 check included):"
                        : c.name == "write"  ? "record to value:"
                        : c.name == "both"   ? "body to record to value:"
                        : c.name == "fused"  ? "body to value, one pass:"
                        : c.name == "decode" ? "decode (UTF-8 check + one pass):"
                                             : "simdjson DOM parse:";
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
                bench::faults_freed_elsewhere(std::min(rounds, 1000), [&] { return decode(body); }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned levels = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3000;
  const std::string step = argc > 3 ? argv[3] : "all";
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return run_shape("from file", body, rounds, step);
  }
  const std::string indented = make_book(levels);
  if (int rc = run_shape("indented", indented, rounds, step)) return rc;
  return run_shape("compact", compact(indented), rounds, step);
}
