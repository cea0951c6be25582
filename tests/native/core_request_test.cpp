/*
 * Follows a request from a client and a path to the message that would be sent, without using the
 * network. Query pairs are pushed onto the Request in order, the path is joined to the client's
 * base URL, and build_http_request then puts URL, query, headers and body together. Query text and
 * path segments have encoders with different rules, so each gets its own table.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/request.hpp"
#include "core/send.hpp"

namespace veltrane::core {
namespace {

// The base must be one http_client_new accepts, because the result is dereferenced at once.
HttpClient client(const char* base = "https://h.example") {
  ClientConfig cfg;
  cfg.base_url = base;
  return *http_client_new(cfg);
}

TEST(Request, PushesKeepOrderAndRepeatNames) {
  // A push takes over the Request and returns it, so the result must be assigned before r is used
  // again.
  Request r = request_push_u32(Request(client(), "/markets"), "limit", 10);
  r = request_push_u32(std::move(r), "offset", 0);
  r = request_push_each(std::move(r), "slug", {"a", "b"});
  // An empty list adds no pair at all, whereas the empty string below still adds "empty=".
  r = request_push_each(std::move(r), "none", {});
  r = request_push_bool(std::move(r), "closed", false);
  r = request_push_str(std::move(r), "empty", "");
  const std::vector<QueryPair> expected = {
      {"limit", "10"}, {"offset", "0"}, {"slug", "a"}, {"slug", "b"}, {"closed", "false"}, {"empty", ""}};
  EXPECT_EQ(r.query, expected);
  EXPECT_EQ(request_url_with_query("https://h.example/markets", r),
            "https://h.example/markets?limit=10&offset=0&slug=a&slug=b&closed=false&empty=");
}

TEST(Request, NumbersAtTheirLimits) {
  Request r = request_push_u32(Request(client(), "/x"), "u", std::numeric_limits<std::uint32_t>::max());
  // The minimum has no positive counterpart in 64 bits, so printing it by negating it first would
  // overflow.
  r = request_push_i64(std::move(r), "i", std::numeric_limits<std::int64_t>::min());
  r = request_push_i64(std::move(r), "z", 0);
  EXPECT_EQ(r.query[0].value, "4294967295");
  EXPECT_EQ(r.query[1].value, "-9223372036854775808");
  EXPECT_EQ(r.query[2].value, "0");
}

struct EncodeCase {
  std::string in;
  std::string out;
};

class FormEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FormEncode, WritesFormBytes) {
  std::string out;
  append_form_urlencoded(out, GetParam().in);
  EXPECT_EQ(out, GetParam().out);
}

// Encoding works byte by byte. A space becomes '+', so a real '+' must become %2B to stay
// distinct; '~' is escaped while '*' is not. The last input gives its length because a plain
// literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Texts, FormEncode,
                         ::testing::Values(EncodeCase{"a b&c", "a+b%26c"}, EncodeCase{"*-._~", "*-._%7E"},
                                           EncodeCase{"\xC3\xA9", "%C3%A9"}, EncodeCase{"a=b/c?d#e", "a%3Db%2Fc%3Fd%23e"},
                                           EncodeCase{"+%", "%2B%25"}, EncodeCase{"", ""},
                                           EncodeCase{std::string("\0\x7f", 2), "%00%7F"}));

struct QueryCase {
  std::string url;
  std::string appended;
};

class AppendPairs : public ::testing::TestWithParam<QueryCase> {};

TEST_P(AppendPairs, JoinsTheExistingQuery) {
  std::string url = GetParam().url;
  const std::vector<QueryPair> pairs = {{"a", "1"}, {"b", "x y"}};
  append_query_pairs(url, pairs);
  EXPECT_EQ(url, GetParam().appended);
}

// The joiner depends on what is there: '?' when there is no query, '&' after one, and nothing
// after a bare '?'. The pairs go in before '#', since text after it belongs to the fragment and
// not to the query.
INSTANTIATE_TEST_SUITE_P(Urls, AppendPairs,
                         ::testing::Values(QueryCase{"http://h/p", "http://h/p?a=1&b=x+y"},
                                           QueryCase{"http://h/p?k=v", "http://h/p?k=v&a=1&b=x+y"},
                                           QueryCase{"http://h/p?", "http://h/p?a=1&b=x+y"},
                                           QueryCase{"http://h/p#f", "http://h/p?a=1&b=x+y#f"}));

TEST(Request, NoPairsNoQuestionMark) {
  std::string url = "http://h/p";
  append_query_pairs(url, {});
  EXPECT_EQ(url, "http://h/p");
  // The query here sits in the path itself and must come through joining unchanged.
  Request r(client(), "/tags?x=1");
  auto joined = join_request_url(r.client, r.path);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(request_url_with_query(*joined, r), "https://h.example/tags?x=1");
}

struct SegmentCase {
  const char* text;
  const char* escaped;  // null: refused
};

class PathSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(PathSegment, EscapesOneSegmentOrRefusesDots) {
  // The second argument names the value in the error text.
  auto out = path_segment(GetParam().text, "condition_id");
  if (GetParam().escaped) {
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, GetParam().escaped);
  } else {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), CoreError(CoreError::Validation{R"(condition_id must not be "." or "..")"}));
    EXPECT_EQ(out.error().display(), R"(Validation error: condition_id must not be "." or "..")");
  }
}

// Unlike form text, a space becomes %20 and '~' stays. '%' is escaped too, so "%2E" becomes
// "%252E" and cannot decode to a dot in one pass. A segment that is exactly "." or ".." is refused
// because URL resolution treats it as a path step; "..." and "./" are ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Segments, PathSegment,
    ::testing::Values(SegmentCase{"0xAb-._~9", "0xAb-._~9"}, SegmentCase{"", ""},
                      SegmentCase{"a/b?c#d", "a%2Fb%3Fc%23d"},
                      SegmentCase{"x d\xC3\xA9%+", "x%20d%C3%A9%25%2B"},
                      SegmentCase{"...", "..."}, SegmentCase{"./", ".%2F"},
                      SegmentCase{"%2E", "%252E"}, SegmentCase{".", nullptr},
                      SegmentCase{"..", nullptr}));

TEST(Request, ARequestIsAGetWithNoHeadersOrBodyUnlessSet) {
  Request r(client(), "/x");
  EXPECT_EQ(r.method, Method::Get);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.body.has_value());
  Request post(client(), Method::Post, "/y");
  EXPECT_EQ(post.method, Method::Post);
  EXPECT_EQ(post.path, "/y");
}

struct BuildCase {
  const char* name;
  Method method;
  std::optional<std::string> body;
  bool sends_body;
};

class BuildHttpRequest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildHttpRequest, BodyOnlyWithPostPutAndDelete) {
  Request r(client(), GetParam().method, "/calc");
  r.query = {{"a", "1 2"}};
  r.headers = {{"X-One", "1"}};
  r.body = GetParam().body;
  auto http = build_http_request(r, "https://h.example/calc");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->method, GetParam().method);
  EXPECT_EQ(http->url, "https://h.example/calc?a=1+2");
  EXPECT_FALSE(http->head_only_on_success);
  if (GetParam().sends_body) {
    // Sending a body puts content-type ahead of the caller's own headers.
    const HeaderList expected = {{"content-type", "application/json"}, {"X-One", "1"}};
    EXPECT_EQ(http->headers, expected);
    EXPECT_EQ(http->body, GetParam().body);
  } else {
    const HeaderList expected = {{"X-One", "1"}};
    EXPECT_EQ(http->headers, expected);
    EXPECT_FALSE(http->body.has_value());
  }
}

// A body goes out when the method takes one and one is set: Get drops its "{}", and Post without a
// body gets no content-type. The names become test names, so they must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Methods, BuildHttpRequest,
    ::testing::Values(BuildCase{"GetDropsTheBody", Method::Get, "{}", false},
                      BuildCase{"GetWithout", Method::Get, std::nullopt, false},
                      BuildCase{"Post", Method::Post, R"({"a":1})", true},
                      BuildCase{"PostWithout", Method::Post, std::nullopt, false},
                      BuildCase{"Put", Method::Put, "[]", true},
                      BuildCase{"Delete", Method::Delete, "{}", true},
                      BuildCase{"DeleteWithout", Method::Delete, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Request, OtherMethodsAreRefused) {
  // No body is set, so the refusal rests on the method alone.
  for (Method m : {Method::Head, Method::Options, Method::Patch}) {
    Request r(client(), m, "/x");
    auto http = build_http_request(r, "https://h.example/x");
    ASSERT_FALSE(http.has_value()) << method_name(m);
    EXPECT_EQ(http.error().display(), "Validation error: Unsupported HTTP method");
  }
}

}  // namespace
}  // namespace veltrane::core
