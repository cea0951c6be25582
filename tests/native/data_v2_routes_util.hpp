// What the second-generation route tests share: the loopback server and a
// client on it, and the table test that sends each route once through its
// row and once through its builder and setters. Each file that includes this
// is a test program of its own and instantiates the table with its routes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "data/client.hpp"
#include "data/v2/api/boards.hpp"
#include "data/v2/api/feeds.hpp"
#include "data/v2/api/markets.hpp"
#include "data/v2/api/service.hpp"
#include "data/v2/api/wallet.hpp"
#include "data/v2/query.hpp"
#include "json/codecs.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {


using namespace routes;
using testing::run_sync;
using S = std::string;
using Texts = std::vector<std::string>;
constexpr auto N = std::nullopt;

struct Fixture {
  testing::TestServer server;
  DataClient client = [this] {
    DataClientConfig c = data_client_default_config();
    c.base_url = server.base();
    c.timeout_ms = 5000;
    return *build_data_client(std::move(c));
  }();
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

// What a call came to: nothing for success, the error's display otherwise.
using Outcome = std::optional<std::string>;
template <class T>
Outcome outcome(const std::expected<T, DataError>& r) {
  if (r) return std::nullopt;
  return r.error().display();
}

using Send = std::function<Outcome(const core::HttpClient&)>;

// Through the row, as the Python layer holds the answer.
template <class Row, class... Args>
Send row(const Row& r, Args... args) {
  return [&r, args...](const core::HttpClient& c) { return outcome(run_sync(v2_send_row_value(r, c, args...))); };
}

// Through a builder, the setters and the route's v2_get_ call.
template <class F>
Send built(F make_and_send) {
  return [make_and_send](const core::HttpClient& c) { return outcome(run_sync(make_and_send(c))); };
}

const std::string kPage =
    R"({"data":[],"pagination":{"limit":0,"offset":0,"has_more":false,"next_cursor":null}})";
const std::string kList = R"({"data":[]})";
const std::string kNull = R"({"data":null})";
// An envelope around the record every field of which is at its default.
template <class T>
std::string record() {
  return R"({"data":)" + json::to_compact(json::to_value(T{})) + "}";
}

struct RouteCase {
  const char* name;
  std::string path;
  std::string body;    // a 2xx answer the route decodes
  std::string target;  // the request line's target: path and query as sent
  Send via_row;
  Send via_builder;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class V2Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(V2Routes, RowAndBuilderSendTheSameRequestLine) {
  const RouteCase& c = GetParam();
  Fixture& f = fixture();
  f.server.script(c.path, {{.status = 200, .body = c.body}});
  for (const Send* send : {&c.via_row, &c.via_builder}) {
    SCOPED_TRACE(send == &c.via_row ? "row" : "builder");
    const std::size_t before = f.server.requests(c.path).size();
    const Outcome out = (*send)(f.client.main_client);
    EXPECT_EQ(out, std::nullopt);
    const auto seen = f.server.requests(c.path);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_TRUE(seen.back().body.empty());
  }
}

using PS = PositionsSelector;
using RS = ResolutionsSelector;
using H = const core::HttpClient&;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

CursorRequest paged(H c, const char* path) { return CursorRequest{core::Request(c, path), N}; }

}  // namespace
}  // namespace veltrane::data::v2
