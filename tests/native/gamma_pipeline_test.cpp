// The catalogue send pipeline against a scripted loopback server: decoding,
// the query, path segments and base URLs. Error answers and retries are in
// gamma_pipeline_errors_test.cpp, the health check in
// gamma_pipeline_ping_test.cpp.
#include "gamma_pipeline_util.hpp"

namespace veltrane::gamma {
namespace {

using namespace pipeline_test;

TEST_F(GammaPipeline, DecodesTheRecordAndItsValueInOnePass) {
  // The body carries a member "extra" that the record does not have; it must be skipped, not
  // refused.
  server.script("/tags/12", {{.status = 200, .body = kTagBody}});
  auto tag = run_sync(gamma_send(routes::kTag, client, S("12")));
  ASSERT_TRUE(tag.has_value()) << tag.error().display();
  EXPECT_EQ(tag->id, "12");
  EXPECT_EQ(tag->slug, "politics");
  EXPECT_EQ(tag->forceShow, true);
  // A member absent from the body leaves its optional empty, which is distinct from false.
  EXPECT_FALSE(tag->isCarousel.has_value());

  auto value = run_sync(gamma_send_value(routes::kTag, client, S("12")));
  ASSERT_TRUE(value.has_value()) << value.error().display();
  // The value is not the raw body: it equals the record written back, so "extra" is missing from
  // it too.
  EXPECT_EQ(*value, json::to_value(*tag));

  const auto seen = server.requests("/tags/12");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/tags/12");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, CountsListsAndAnyJsonValue) {
  // Blanks around the document and an unknown member before "count" must not disturb the reading.
  server.script("/events/7/tweet-count", {{.status = 200, .body = R"( {"other":"x","count":7} )"}});
  auto count = run_sync(gamma_send(routes::kEventTweetCount, client, S("7")));
  ASSERT_TRUE(count.has_value()) << count.error().display();
  EXPECT_EQ(count->count, 7u);

  server.script("/markets/3/tags", {{.status = 200, .body = "[ ]\n"}});
  auto none = run_sync(gamma_send(routes::kMarketTags, client, S("3")));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());

  server.script("/tags", {{.status = 200, .body = std::string("[") + kTagBody + "," + kTagBody + "]"}});
  auto two = run_sync(gamma_send_value(routes::kTags, client, 2u, N, N, N, N, N));
  ASSERT_TRUE(two.has_value()) << two.error().display();
  ASSERT_EQ(two->kind(), json::Kind::Array);
  EXPECT_EQ(two->as_array().size(), 2u);

  server.script("/sports/market-types",
                {{.status = 200, .body = R"({"b":[1,-3,1.5,null,true],"a":"x"})"}});
  auto types = run_sync(gamma_send_value(routes::kSportsMarketTypes, client));
  ASSERT_TRUE(types.has_value()) << types.error().display();
  // Members come out sorted by key, "a" before "b" although the body has them the other way round,
  // while the numbers 1, -3 and 1.5 keep their form.
  EXPECT_EQ(json::to_compact(*types), R"({"a":"x","b":[1,-3,1.5,null,true]})");
}

TEST_F(GammaPipeline, QueryIsFormEncodedInPushOrderAndAbsentWithoutPairs) {
  // The outcome of this call is dropped because only the request target it produced is checked
  // below.
  server.script("/public-profile", {{.status = 200, .body = "{}"}});
  (void)run_sync(gamma_send_value(routes::kPublicProfile, client, S("0x a&b=c\xC3\xA9")));
  server.script("/events", {{.status = 200, .body = "[]"}});
  // An empty optional adds no pair, and a list adds one pair per element: 5u gives limit=5, {3,
  // -1} gives id=3 and id=-1, true gives closed=true and 2.5 gives volume_max=2.5.
  auto events = run_sync(gamma_send(routes::kEvents, client, 5u, N, N, N, std::vector<std::int64_t>{3, -1},
                                    N, N, N, N, N, N, true, N, N, N, 2.5));
  ASSERT_TRUE(events.has_value()) << events.error().display();
  auto plain = run_sync(gamma_send(routes::kEvents, client, N, N, N, N, N, N, N, N, N, N, N, N, N,
                                   N, N, N));
  ASSERT_TRUE(plain.has_value()) << plain.error().display();

  const auto profile = server.requests("/public-profile");
  ASSERT_EQ(profile.size(), 1u);
  // The space becomes +, & becomes %26, = becomes %3D, and the two UTF-8 bytes C3 A9 are escaped
  // one by one. A bare & would end the address and start another pair.
  EXPECT_EQ(profile[0].target, "/public-profile?address=0x+a%26b%3Dc%C3%A9");
  // Requests are looked up by path alone, so both calls are found here although only one has a
  // query.
  const auto seen = server.requests("/events");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/events?limit=5&id=3&id=-1&closed=true&volume_max=2.5");
  // Without pairs the target has no trailing question mark either.
  EXPECT_EQ(seen[1].target, "/events");
}

TEST_F(GammaPipeline, PathSegmentStaysOneSegmentAndDotsAreNeverSent) {
  // The slug a/../b?c must arrive with its slashes as %2F and its question mark as %3F. Left bare,
  // they would add segments and start a query; the dots may stay, as they are only part of a
  // longer segment.
  server.script("/markets/slug/a%2F..%2Fb%3Fc", {{.status = 200, .body = "{}"}});
  auto escaped = run_sync(gamma_send_value(routes::kMarketBySlug, client, S("a/../b?c"), N));
  // Reached the one-segment path (the empty object is no market: "id" is required).
  ASSERT_FALSE(escaped.has_value());
  // A serialization error means that the scripted "{}" came back and was read, so the request did
  // reach this path.
  EXPECT_EQ(escaped.error().kind(), core::CoreError::Kind::Serialization);
  EXPECT_EQ(server.requests("/markets/slug/a%2F..%2Fb%3Fc").size(), 1u);

  // URL normalisation removes segments that are just "." or "..", so /a/../b would turn into /b
  // and reach another route. Such values are therefore refused before sending.
  for (const char* dots : {".", ".."}) {
    auto out = run_sync(gamma_send_value(routes::kEventTags, client, S(dots)));
    ASSERT_FALSE(out.has_value()) << dots;
    EXPECT_EQ(out.error().display(), R"(Validation error: id must not be "." or "..")");
  }
  // Still the one request from the escaped slug: the two refused calls sent nothing.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(free_permits(), 4u);
}

TEST_F(GammaPipeline, BaseUrlPathIsReplacedByTheRoutePath) {
  // Both the path /base/v1 and the query x=1 of the base must be gone from the target.
  auto based = *new_gamma_client(GammaConfig{.base_url = server.base() + "/base/v1?x=1"});
  server.script("/tags/slug/s", {{.status = 200, .body = kTagBody}});
  auto out = run_sync(gamma_send(routes::kTagBySlug, based, S("s")));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(server.requests("/tags/slug/s").at(0).target, "/tags/slug/s");
}

TEST(GammaPipelineBaseUrl, OtherSchemesBuildButNeverSend) {
  // Only HTTP and HTTPS are spoken: another scheme fails at the send.
  auto ftp = new_gamma_client(GammaConfig{.base_url = "ftp://127.0.0.1:9/"});
  // Building the client accepts the scheme; the failure belongs to the calls below.
  ASSERT_TRUE(ftp.has_value()) << ftp.error().display();
  auto out = run_sync(gamma_send_value(routes::kSports, *ftp));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), core::CoreError::Kind::Network) << out.error().display();
  // The failed send must leave all four permits free.
  EXPECT_EQ(ftp->semaphore()->available(), 4u);
  auto ping = run_sync(gamma_ping_status(*ftp));
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().kind(), core::CoreError::Kind::Network) << ping.error().display();

  // A base that cannot take a path fails every call before anything is sent.
  auto mail = new_gamma_client(GammaConfig{.base_url = "mailto:x"});
  ASSERT_TRUE(mail.has_value()) << mail.error().display();
  auto joined = run_sync(gamma_send_value(routes::kSports, *mail));
  ASSERT_FALSE(joined.has_value());
  // A mailto URL has no hierarchical path to replace, so joining the route fails as a URL error,
  // not as the network error that ftp gives.
  EXPECT_EQ(joined.error().display(), "URL error: relative URL with a cannot-be-a-base base");
  auto ping_joined = run_sync(gamma_ping_status(*mail));
  ASSERT_FALSE(ping_joined.has_value());
  EXPECT_EQ(ping_joined.error().display(), "URL error: relative URL with a cannot-be-a-base base");
  EXPECT_EQ(mail->semaphore()->available(), 4u);
}

}  // namespace
}  // namespace veltrane::gamma
