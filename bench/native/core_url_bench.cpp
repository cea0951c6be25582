// What a client pays for its URLs: reading `base_url` once per client made
// (and once per extra host), and joining the route path onto it once per
// call. CPU time per operation, the median of interleaved batches. Then a
// host of many labels beyond ASCII, whose UTS #46 conversion must take time
// in proportion to its length: "http://" + "\u00e9." x n + "com/" read
// whole, beside ICU's one call on the whole domain (the cost of which grows
// with n squared).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/url.hpp"

using namespace veltrane;

int main() {
  const double scale = std::getenv("BENCH_SCALE") ? std::atof(std::getenv("BENCH_SCALE")) : 1.0;
  const int rounds = static_cast<int>(2000 * scale) + 1;

  const auto base = core::ParsedUrl::parse("https://gamma.veltrane.invalid");
  const auto loopback = core::ParsedUrl::parse("http://127.0.0.1:40123/api/v1");
  if (!base || !loopback) return 1;
  std::size_t sink = 0;
  std::vector<bench::Contender> cs = {
      {"parse https://gamma.veltrane.invalid",
       [&] { sink += core::ParsedUrl::parse("https://gamma.veltrane.invalid")->text().size(); }},
      {"parse http://user:pw@127.0.0.1:40123/api/v1?x=1",
       [&] { sink += core::ParsedUrl::parse("http://user:pw@127.0.0.1:40123/api/v1?x=1")->text().size(); }},
      {"join /markets", [&] { sink += base->join("/markets")->size(); }},
      {"join /markets/0x5f3a.../tags?closed=true",
       [&] { sink += loopback->join("/markets/0x5f3a9c1e0b7d24a68e11f0c3b2a4d5e6f7081920/tags?closed=true")->size(); }},
  };
  bench::race(cs, 15, rounds);
  std::printf("URL reading and joining, CPU time per operation\n");
  for (const auto& c : cs) std::printf("  %-52s %8.3f us\n", c.name.c_str(), c.us);

  // Median CPU seconds of a few runs.
  const auto seconds = [&](int runs, const auto& run) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const double t0 = bench::thread_seconds();
      run();
      t.push_back(bench::thread_seconds() - t0);
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
  };
  std::printf("\nA host of n labels beyond ASCII, CPU time per reading (median of 3)\n");
  std::printf("  %-10s %14s %12s %18s\n", "labels", "base URL read", "per label", "one ICU call");
  double read_at[2] = {}, whole_at[2] = {};
  const int sizes[2] = {32768, 131072};
  for (int i = 0; i < 2; ++i) {
    std::string domain;
    for (int k = 0; k < sizes[i]; ++k) domain += "\xc3\xa9.";
    domain += "com";
    const std::string url = "http://" + domain + "/";
    read_at[i] = seconds(3, [&] { sink += core::ParsedUrl::parse(url)->text().size(); });
    whole_at[i] = seconds(3, [&] {
      sink += core::uts46_to_ascii(domain, std::numeric_limits<std::size_t>::max())->size();
    });
    std::printf("  %-10d %11.1f ms %9.0f ns %15.1f ms\n", sizes[i], read_at[i] * 1e3, read_at[i] / sizes[i] * 1e9,
                whole_at[i] * 1e3);
  }
  std::printf("  4x the labels: %.1fx the time to read (linear: 4x); one ICU call %.1fx\n", read_at[1] / read_at[0],
              whole_at[1] / whole_at[0]);
  return sink == 0;
}
