// What the catalogue pipeline tests share: a scripted loopback server and a
// catalogue client on it, one per test. One fixture class for the three
// files, as the test framework wants one class per suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "gamma/api/comments.hpp"
#include "gamma/api/events.hpp"
#include "gamma/api/health.hpp"
#include "gamma/api/markets.hpp"
#include "gamma/api/profiles.hpp"
#include "gamma/api/series.hpp"
#include "gamma/api/sports.hpp"
#include "gamma/api/tags.hpp"
#include "gamma/client.hpp"
#include "gamma/send.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace veltrane::gamma::pipeline_test {

using testing::run_sync;
using S = std::string;
using std::chrono::milliseconds;
inline constexpr auto N = std::nullopt;

class GammaPipeline : public ::testing::Test {
 protected:
  testing::TestServer server;
  core::HttpClient client =
      *new_gamma_client(GammaConfig{.base_url = server.base(), .timeout_ms = 5000});

  std::uint64_t free_permits() const { return client.semaphore()->available(); }
};

// A tag answer with a field that no description names.
inline constexpr const char* kTagBody =
    R"({"id":"12","slug":"politics","label":"Politics","forceShow":true,"extra":[1,{}]})";

}  // namespace veltrane::gamma::pipeline_test
