// The large order-book answer, natively: an indented book of 1,000 levels a
// side (about 170 KB, as some gateways send it) read into the record and
// written into the JSON value the Python record object holds. Prints the
// time per answer of each step and of the whole decode, and MB/s.
//
//   book_bench [levels] [rounds] [all|read|write|both|fused] [file]
//
// "both" reads the record and then writes its value; "fused" reads the text
// straight into the value (json::value_from_text), as the clients do.
//
// A single step runs alone (for instruction counts under `perf stat`); a
// file replaces the built book.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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
  const unsigned levels = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string step = argc > 3 ? argv[3] : "all";
  std::string body;
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    body = make_book(levels);
  }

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
  const auto runs = [&](const char* name) { return step == "all" || step == name; };
  double read = 0, write = 0, both = 0, fused = 0;
  if (runs("read"))
    read = us_per_round(rounds, [&] {
      auto b = json::from_body<clob::OrderBook>(body);
      sink = sink + b->bids.size();
    });
  if (runs("write"))
    write = us_per_round(rounds, [&] {
      json::Value v = json::to_value(*check);
      sink = sink + v.as_object().size();
    });
  if (runs("both"))
    both = us_per_round(rounds, [&] {
      auto b = json::from_body<clob::OrderBook>(body);
      json::Value v = json::to_value(*b);
      sink = sink + v.as_object().size();
    });
  if (runs("fused"))
    fused = us_per_round(rounds, [&] {
      auto v = json::value_from_text<clob::OrderBook>(body);
      sink = sink + v->as_object().size();
    });
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("order book: %zu + %zu levels, %.0f KB body, %d rounds\n", check->bids.size(),
              check->asks.size(), body.size() / 1e3, rounds);
  std::printf("  read (UTF-8 check included): %8.1f us  %6.0f MB/s\n", read, mb / read * 1e6);
  std::printf("  record to value:             %8.1f us\n", write);
  std::printf("  body to record to value:     %8.1f us  %6.0f MB/s\n", both, mb / both * 1e6);
  std::printf("  body to value, one pass:     %8.1f us  %6.0f MB/s\n", fused, mb / fused * 1e6);
  return 0;
}
