#include <gtest/gtest.h>

#include <cstdlib>

#include "core/client.hpp"
#include "core/request.hpp"
#include "core/send.hpp"
#include "core/url.hpp"

namespace veltrane::core {
namespace {

struct BadUrl {
  const char* text;
  UrlErrorKind kind;
};

class ParseFailure : public ::testing::TestWithParam<BadUrl> {};

TEST_P(ParseFailure, GivesTheParserKind) {
  auto r = ParsedUrl::parse(GetParam().text);
  ASSERT_FALSE(r.has_value()) << r->text();
  EXPECT_EQ(r.error(), GetParam().kind) << url_error_text(r.error());
}

INSTANTIATE_TEST_SUITE_P(Urls, ParseFailure,
                         ::testing::Values(BadUrl{"", UrlErrorKind::RelativeUrlWithoutBase},
                                           BadUrl{"/markets", UrlErrorKind::RelativeUrlWithoutBase},
                                           BadUrl{"example.com", UrlErrorKind::RelativeUrlWithoutBase},
                                           BadUrl{"https://", UrlErrorKind::EmptyHost},
                                           BadUrl{"http://h:99999", UrlErrorKind::InvalidPort},
                                           BadUrl{"http://[::1", UrlErrorKind::InvalidIpv6Address},
                                           BadUrl{"http://a b.com", UrlErrorKind::InvalidDomainCharacter},
                                           // a blank or a control is refused by the part that holds it
                                           BadUrl{"http://us er@h/", UrlErrorKind::InvalidDomainCharacter},
                                           BadUrl{"http://h:8 0/", UrlErrorKind::InvalidPort},
                                           BadUrl{"http://[::1 ]/", UrlErrorKind::InvalidDomainCharacter},
                                           BadUrl{"http://[::1/a b", UrlErrorKind::InvalidIpv6Address},
                                           BadUrl{"http:\th/", UrlErrorKind::InvalidDomainCharacter},
                                           BadUrl{"http://h/a\x7f", UrlErrorKind::InvalidDomainCharacter},
                                           BadUrl{"ht tp://h", UrlErrorKind::RelativeUrlWithoutBase}));

// Blanks in a path or a query are percent-encoded (a query's as "+").
TEST(Url, BlanksAfterTheHostAreEncoded) {
  auto r = ParsedUrl::parse("http://h/a b?c d");
  ASSERT_TRUE(r.has_value()) << url_error_text(r.error());
  EXPECT_EQ(r->text(), "http://h/a%20b?c+d");
}

struct JoinCase {
  const char* base;
  const char* path;
  const char* joined;
};

class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, ResolvesAsARelativeReference) {
  auto base = ParsedUrl::parse(GetParam().base);
  ASSERT_TRUE(base.has_value());
  auto joined = base->join(GetParam().path);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Join,
    ::testing::Values(JoinCase{"https://h.example", "/tags", "https://h.example/tags"},
                      // a route path replaces the base URL's own path and query
                      JoinCase{"https://h.example/base/v1?x=1", "/tags", "https://h.example/tags"},
                      JoinCase{"https://h.example/base?x=1", "/markets/a%2Fb?x=1", "https://h.example/markets/a%2Fb?x=1"},
                      JoinCase{"http://127.0.0.1:8080", "/a?b=c", "http://127.0.0.1:8080/a?b=c"},
                      JoinCase{"http://h", "/a b", "http://h/a%20b"}));

TEST(Url, OpaqueBaseParsesButNothingJoins) {
  auto base = ParsedUrl::parse("mailto:x@y");
  ASSERT_TRUE(base.has_value());
  auto joined = base->join("/tags");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), UrlErrorKind::RelativeUrlWithCannotBeABaseBase);
}

TEST(Url, RedactUserinfo) {
  EXPECT_EQ(redact_userinfo("https://user:secret@h.example:8443/p?q=a@b"), "https://h.example:8443/p?q=a@b");
  EXPECT_EQ(redact_userinfo("https://token@h.example/"), "https://h.example/");
  EXPECT_EQ(redact_userinfo("https://h.example/p@x"), "https://h.example/p@x");
  EXPECT_EQ(redact_userinfo("mailto:x@y"), "mailto:x@y");
}

TEST(HttpClientNew, BarePathBaseUrlFails) {
  ClientConfig cfg;
  cfg.base_url = "/just/a/path";
  auto c = http_client_new(cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "URL error: relative URL without a base");
}

TEST(HttpClientNew, OtherSchemesAreAcceptedHere) {
  ClientConfig cfg;
  cfg.base_url = "ftp://files.example/";
  EXPECT_TRUE(http_client_new(cfg).has_value());
}

TEST(HttpClientNew, CopiesShareEverythingButTheUrl) {
  ClientConfig cfg;
  cfg.base_url = "https://a.example";
  cfg.max_concurrent = 4;
  cfg.rate_limiter = RateLimiter::create(100, std::chrono::seconds(10), {});
  auto a = http_client_new(cfg);
  ASSERT_TRUE(a.has_value());
  auto b = http_client_with_base_url(*a, "https://b.example/x");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->base_url().text(), "https://b.example/x");
  EXPECT_EQ(a->transport(), b->transport());
  EXPECT_EQ(a->rate_limiter(), b->rate_limiter());
  EXPECT_EQ(a->semaphore(), b->semaphore());
  EXPECT_EQ(b->semaphore()->available(), 4u);

  auto bad = http_client_with_base_url(*a, "https://");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "URL error: empty host");
}

TEST(RequestUrl, JoinErrorIsUrlVariant) {
  ClientConfig cfg;
  cfg.base_url = "mailto:x@y";
  auto c = http_client_new(cfg);
  ASSERT_TRUE(c.has_value());
  auto joined = join_request_url(*c, "/tags");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), CoreError::Kind::Url);
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const char* value) { setenv(name_, value, 1); }
  void unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Proxies, UpperCaseHttpProxyIsIgnored) {
  EnvGuard a("http_proxy"), b("HTTP_PROXY"), c("https_proxy"), d("HTTPS_PROXY"), e("all_proxy"), f("ALL_PROXY"),
      g("no_proxy"), h("NO_PROXY");
  for (auto* x : {&a, &b, &c, &d, &e, &f, &g, &h}) x->unset();
  b.set("http://injected.example:1");
  d.set("http://secure-proxy.example:3128");
  h.set("localhost,.internal");
  auto p = ProxySettings::from_environment();
  EXPECT_EQ(p.http, "");
  EXPECT_EQ(p.https, "http://secure-proxy.example:3128");
  EXPECT_EQ(p.no_proxy, "localhost,.internal");

  a.set("http://lower.example:8080");
  f.set("socks5://all.example:1080");
  c.set("http://lower-secure.example:3128");
  p = ProxySettings::from_environment();
  EXPECT_EQ(p.http, "http://lower.example:8080");
  EXPECT_EQ(p.https, "http://lower-secure.example:3128");

  a.unset();
  c.unset();
  d.unset();
  p = ProxySettings::from_environment();
  EXPECT_EQ(p.http, "socks5://all.example:1080");
  EXPECT_EQ(p.https, "socks5://all.example:1080");
}

}  // namespace
}  // namespace veltrane::core
