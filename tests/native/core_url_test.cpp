#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "core/client.hpp"
#include "core/request.hpp"
#include "core/send.hpp"
#include "core/url.hpp"

namespace veltrane::core {
namespace {

// A case's text as a C string literal would write it, so that a failing
// case names its blanks and controls.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct BadUrl {
  const char* text;
  UrlErrorKind kind;
  friend void PrintTo(const BadUrl& c, std::ostream* os) { *os << quoted(c.text) << " " << url_error_name(c.kind); }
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

// Blanks and controls, whichever libcurl is linked, beside "~", "_" and other
// characters that a part may hold: each is refused by the part that holds
// it, in the order the parts are read (the host's presence, then the path,
// query and fragment, then the user, the port and the host).
INSTANTIATE_TEST_SUITE_P(
    Blanks, ParseFailure,
    ::testing::Values(BadUrl{"http://h/~u_x/\tb", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://us er@h/~a_b", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"ht tp://h/~_", UrlErrorKind::RelativeUrlWithoutBase},
                      BadUrl{"ht\ttp://h/~_|", UrlErrorKind::RelativeUrlWithoutBase},
                      BadUrl{"http: //h/~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http:/ /h/~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://#a b~_", UrlErrorKind::EmptyHost},
                      BadUrl{"http://u\t_~@h/", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://u s:p~_@h/", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"imap://u;o\t@h/~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://u\x01@h/a b", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://a b_~.com/", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://h\x7f~_/p q", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://a b/c d", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://h_~:8 0/", UrlErrorKind::InvalidPort},
                      BadUrl{"http://h\t:8x/~_", UrlErrorKind::InvalidPort},
                      BadUrl{"http://h:8\t0/a b", UrlErrorKind::InvalidPort},
                      BadUrl{"http://[::1] /~_", UrlErrorKind::InvalidPort},
                      BadUrl{"http://[::1 ]/~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://[::1 ]/a b_~", UrlErrorKind::InvalidIpv6Address},
                      BadUrl{"http://[::1/a b~_", UrlErrorKind::InvalidIpv6Address},
                      BadUrl{"http://h/a\tb~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://h/a\n_~b", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://h/?q=\x01~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://h/#f\tg~_", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"ftp://u;o@h/a\x0b" "b", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"file:///a\tb", UrlErrorKind::InvalidDomainCharacter},
                      // 7.x takes a control as a file: URL's one-byte path and writes "(nil)"
                      BadUrl{"file:\t?x", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"file://local host/x", UrlErrorKind::RelativeUrlWithoutBase},
                      // a user name, a password or an IPv6 zone would be sent with its blank
                      BadUrl{"http://u:p w@h/x y", UrlErrorKind::InvalidDomainCharacter},
                      BadUrl{"http://[fe80::1%25a b]/x y", UrlErrorKind::InvalidDomainCharacter}));

struct GoodUrl {
  const char* text;
  const char* parsed;
  friend void PrintTo(const GoodUrl& c, std::ostream* os) { *os << quoted(c.text) << " " << quoted(c.parsed); }
};

class ParseSuccess : public ::testing::TestWithParam<GoodUrl> {};

TEST_P(ParseSuccess, Normalises) {
  auto r = ParsedUrl::parse(GetParam().text);
  ASSERT_TRUE(r.has_value()) << url_error_text(r.error());
  EXPECT_EQ(r->text(), GetParam().parsed);
}

// Blanks in a path, a query or a fragment are percent-encoded (a query's as
// "+"), beside any other character; so are a fragment's bytes beyond ASCII.
INSTANTIATE_TEST_SUITE_P(
    Blanks, ParseSuccess,
    ::testing::Values(GoodUrl{"http://h/a b?c d", "http://h/a%20b?c+d"},
                      GoodUrl{"http://h/~u/a_b c", "http://h/~u/a_b%20c"},
                      GoodUrl{"http://h/~u/x?q=a_b c", "http://h/~u/x?q=a_b+c"},
                      GoodUrl{"http://h/a b~_|", "http://h/a%20b~_|"},
                      GoodUrl{"http://h/~_|^`{} x", "http://h/~_|^`{}%20x"},
                      GoodUrl{"http://h/~?q=a b&_=~", "http://h/~?q=a+b&_=~"},
                      GoodUrl{"http://h/~_#f g", "http://h/~_#f%20g"},
                      GoodUrl{"http://h/\xc3\xa9 b#\xc3\xa9 f", "http://h/%c3%a9%20b#%c3%a9%20f"},
                      GoodUrl{"http://h/a%20b ~_", "http://h/a%20b%20~_"},
                      GoodUrl{"HTTP://H:/~_ x", "http://H/~_%20x"},
                      GoodUrl{"x+y-z.w://u~_@h/a b", "x+y-z.w://u~_@h/a%20b"},
                      GoodUrl{"file:///a b~_", "file:///a%20b~_"},
                      GoodUrl{" \thttp://h/\x1f", "http://h/"}));

// libcurl refuses a text that percent-encoding takes past its size limit.
TEST(Url, BlanksEncodedPastTheSizeLimitOverflow) {
  auto r = ParsedUrl::parse("http://h/" + std::string(kMaxUrlBytes / 2, ' ') + "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), UrlErrorKind::Overflow);
}

struct JoinCase {
  const char* base;
  const char* path;
  const char* joined;
  friend void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << quoted(c.base) << " " << quoted(c.path) << " " << quoted(c.joined);
  }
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
                      JoinCase{"http://h", "/a b", "http://h/a%20b"},
                      JoinCase{"http://h", "/a b?c d#e f", "http://h/a%20b?c+d#e+f"},
                      JoinCase{"https://h.example/base?x=1", "/m/a_b~c?x=1 2", "https://h.example/m/a_b~c?x=1+2"},
                      JoinCase{"http://h", "//o/a b~_", "http://o/a%20b~_"},
                      JoinCase{"http://h", " /p", "http://h/%20/p"}));

struct BadJoin {
  const char* base;
  const char* path;
  UrlErrorKind kind;
  friend void PrintTo(const BadJoin& c, std::ostream* os) {
    *os << quoted(c.base) << " " << quoted(c.path) << " " << url_error_name(c.kind);
  }
};

class JoinFailure : public ::testing::TestWithParam<BadJoin> {};

TEST_P(JoinFailure, GivesTheParserKind) {
  auto base = ParsedUrl::parse(GetParam().base);
  ASSERT_TRUE(base.has_value());
  auto joined = base->join(GetParam().path);
  ASSERT_FALSE(joined.has_value()) << *joined;
  EXPECT_EQ(joined.error(), GetParam().kind) << url_error_text(joined.error());
}

// A control in a relative reference, or a blank in a new host or in an
// absolute reference, is refused as the joined text's part refuses it.
INSTANTIATE_TEST_SUITE_P(
    Blanks, JoinFailure,
    ::testing::Values(BadJoin{"http://h", "/a\tb~_", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "/a\r\nb", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h/~x_y", "?q=\x01_~", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "/p#\x7f", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "//o b/x", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "//o\t/x", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "//u s@o/x", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "//o:8 0/", UrlErrorKind::InvalidPort},
                      BadJoin{"http://h", "//o/a//b c/d", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"http://h", "http://o/a b", UrlErrorKind::InvalidDomainCharacter},
                      BadJoin{"file:///a/b", "/c:/x\ty", UrlErrorKind::RelativeUrlWithoutBase}));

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
