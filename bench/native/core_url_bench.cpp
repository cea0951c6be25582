// What a client pays for its URLs: reading `base_url` once per client made
// (and once per extra host), and joining the route path onto it once per
// call. CPU time per operation, the median of interleaved batches.
#include <cstdio>
#include <cstdlib>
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
  return sink == 0;
}
