#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>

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

using K = UrlErrorKind;

INSTANTIATE_TEST_SUITE_P(
    EmptyHost, ParseFailure,
    ::testing::Values(BadUrl{"https://", K::EmptyHost}, BadUrl{"http:", K::EmptyHost},
                      BadUrl{"http://u@/", K::EmptyHost}, BadUrl{"http://u:p@", K::EmptyHost},
                      BadUrl{"http://:80/", K::EmptyHost}, BadUrl{"foo://:1/", K::EmptyHost},
                      BadUrl{"http:///", K::EmptyHost}));

INSTANTIATE_TEST_SUITE_P(
    InternationalName, ParseFailure,
    ::testing::Values(BadUrl{"http://\xc2\x80gamma.example/", K::IdnaError},
                      BadUrl{"http://\xd9\xa1\xd9\xa2.com/", K::IdnaError},  // bidi rule
                      BadUrl{"http://a\xe2\x80\x8c" "b.com/", K::IdnaError},   // joiner out of context
                      BadUrl{"http://\xcc\x80x.com/", K::IdnaError},         // leading combining mark
                      BadUrl{"http://\xe2\x80\xa8x/", K::IdnaError},         // line separator
                      BadUrl{"http://%ef%bf%bd/", K::IdnaError}, BadUrl{"http://%80/", K::IdnaError},
                      // beyond ASCII, an "xn--" label must hold valid Punycode of a valid label
                      BadUrl{"http://\xc3\xa9.xn--/", K::IdnaError},
                      BadUrl{"http://\xc3\xa9.xn--1ug.com/", K::IdnaError},
                      // every code point of the host is ignored by the mapping: the
                      // conversion gives nothing
                      BadUrl{"http://%C2%AD/", K::IdnaError}, BadUrl{"http://\xc2\xad/", K::IdnaError},
                      BadUrl{"http://\xe2\x80\x8b/", K::IdnaError}, BadUrl{"ws://\xef\xbb\xbf/", K::IdnaError},
                      BadUrl{"http://%E2%80%8B%C2%AD:1/", K::IdnaError},
                      // right-to-left labels and a label breaking the bidi rule, far apart
                      BadUrl{"http://\xd7\x90.1a/", K::IdnaError}));

INSTANTIATE_TEST_SUITE_P(
    Port, ParseFailure,
    ::testing::Values(BadUrl{"http://h:99999", K::InvalidPort}, BadUrl{"http://h:65536/", K::InvalidPort},
                      BadUrl{"http://h:0x/", K::InvalidPort}, BadUrl{"http://h:8 0/", K::InvalidPort},
                      BadUrl{"http://h:-1/", K::InvalidPort}, BadUrl{"foo://h:1a/", K::InvalidPort},
                      BadUrl{"http://h:1:2/", K::InvalidPort},
                      BadUrl{"http://h:99999999999999999999999/", K::InvalidPort},
                      // an ASCII host passes whatever ToASCII records, so the port is read
                      BadUrl{"https://xn--a:0 /", K::InvalidPort}));

INSTANTIATE_TEST_SUITE_P(
    Ipv4, ParseFailure,
    ::testing::Values(BadUrl{"http://1.2.3.256/", K::InvalidIpv4Address},
                      BadUrl{"http://256.256.256.256/", K::InvalidIpv4Address},
                      BadUrl{"http://0x100000000/", K::InvalidIpv4Address},
                      BadUrl{"http://1.2.3.4.5/", K::InvalidIpv4Address},
                      BadUrl{"http://999999999999/", K::InvalidIpv4Address},
                      BadUrl{"http://4294967296/", K::InvalidIpv4Address},
                      BadUrl{"http://09.1/", K::InvalidIpv4Address}, BadUrl{"http://08/", K::InvalidIpv4Address},
                      BadUrl{"http://1..2/", K::InvalidIpv4Address}, BadUrl{"http://0xg.1/", K::InvalidIpv4Address},
                      BadUrl{"http://foo.09/", K::InvalidIpv4Address},
                      BadUrl{"http://foo.0x4/", K::InvalidIpv4Address},
                      BadUrl{"http://foo.1/", K::InvalidIpv4Address},
                      BadUrl{"http://1.2.3.4.5./", K::InvalidIpv4Address},
                      BadUrl{"http://%31.2.3.999/", K::InvalidIpv4Address}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, ParseFailure,
    ::testing::Values(BadUrl{"http://[::1", K::InvalidIpv6Address}, BadUrl{"http://[::1/a b", K::InvalidIpv6Address},
                      BadUrl{"http://[::1%25eth0]/", K::InvalidIpv6Address},
                      BadUrl{"http://[fe80::1%25lo]/", K::InvalidIpv6Address},
                      BadUrl{"http://[::1 ]/", K::InvalidIpv6Address}, BadUrl{"http://[::1] /", K::InvalidIpv6Address},
                      BadUrl{"http://[1::2::3]/", K::InvalidIpv6Address},
                      BadUrl{"http://[1:2:3:4:5:6:7:8:9]/", K::InvalidIpv6Address},
                      BadUrl{"http://[1:2:3:4:5:6:7]/", K::InvalidIpv6Address},
                      BadUrl{"http://[::1.2.3.256]/", K::InvalidIpv6Address},
                      BadUrl{"http://[::01.2.3.4]/", K::InvalidIpv6Address}, BadUrl{"http://[:1]/", K::InvalidIpv6Address},
                      BadUrl{"http://[1:]/", K::InvalidIpv6Address}, BadUrl{"http://[g::1]/", K::InvalidIpv6Address},
                      BadUrl{"foo://[::1/", K::InvalidIpv6Address}, BadUrl{"http://[]/", K::InvalidIpv6Address}));

INSTANTIATE_TEST_SUITE_P(
    DomainCharacter, ParseFailure,
    ::testing::Values(BadUrl{"http://a|b.com/", K::InvalidDomainCharacter},
                      BadUrl{"http://a%7Cb.com/", K::InvalidDomainCharacter},
                      BadUrl{"http://a b.com", K::InvalidDomainCharacter},
                      BadUrl{"http://a%20b.com/", K::InvalidDomainCharacter},
                      BadUrl{"http://a%25b/", K::InvalidDomainCharacter},
                      BadUrl{"http://a\x7f" "b/", K::InvalidDomainCharacter},
                      BadUrl{"http://a\x01" "b/", K::InvalidDomainCharacter},
                      BadUrl{"http://a<b/", K::InvalidDomainCharacter}, BadUrl{"http://a^b/", K::InvalidDomainCharacter},
                      BadUrl{"http://\xc2\xa0x/", K::InvalidDomainCharacter},  // maps to a space
                      BadUrl{"http://\xe3\x80\x80x/", K::InvalidDomainCharacter},
                      BadUrl{"foo://a b/", K::InvalidDomainCharacter}, BadUrl{"foo://a<b/", K::InvalidDomainCharacter},
                      BadUrl{"http://a]b/", K::InvalidDomainCharacter}, BadUrl{"file://a|b/", K::InvalidDomainCharacter},
                      BadUrl{"http://xn--caf-dma%/", K::InvalidDomainCharacter},
                      BadUrl{"http://XN--A%7C.b/", K::InvalidDomainCharacter}));

INSTANTIATE_TEST_SUITE_P(
    Relative, ParseFailure,
    ::testing::Values(BadUrl{"", K::RelativeUrlWithoutBase}, BadUrl{"/markets", K::RelativeUrlWithoutBase},
                      BadUrl{"example.com", K::RelativeUrlWithoutBase}, BadUrl{"ht tp://h", K::RelativeUrlWithoutBase},
                      BadUrl{"1http://h/", K::RelativeUrlWithoutBase}, BadUrl{" \t\x01", K::RelativeUrlWithoutBase},
                      BadUrl{"//h/x", K::RelativeUrlWithoutBase}, BadUrl{"\xc3\xa9:x", K::RelativeUrlWithoutBase}));

struct GoodUrl {
  const char* text;
  const char* parsed;
  friend void PrintTo(const GoodUrl& c, std::ostream* os) { *os << quoted(c.text) << " " << quoted(c.parsed); }
};

class ParseSuccess : public ::testing::TestWithParam<GoodUrl> {};

TEST_P(ParseSuccess, Serializes) {
  auto r = ParsedUrl::parse(GetParam().text);
  ASSERT_TRUE(r.has_value()) << url_error_text(r.error());
  EXPECT_EQ(r->text(), GetParam().parsed);
}

// Tabs and newlines go anywhere, leading and trailing controls and spaces
// go, and every other blank or control is percent-encoded where it stands.
INSTANTIATE_TEST_SUITE_P(
    Blanks, ParseSuccess,
    ::testing::Values(GoodUrl{"https://gamma.example/ap\ti", "https://gamma.example/api"},
                      GoodUrl{"htt\tp://localhost:8080/", "http://localhost:8080/"},
                      GoodUrl{"https://user:p\x01w@gamma.example/", "https://user:p%01w@gamma.example/"},
                      GoodUrl{"http:// u:p@localhost:1", "http://%20u:p@localhost:1/"},
                      GoodUrl{"http:\th/", "http://h/"}, GoodUrl{"http://h/a\r\nb", "http://h/ab"},
                      GoodUrl{"http://h:8\t0/", "http://h/"},
                      GoodUrl{" \thttp://h/\x1f", "http://h/"},
                      GoodUrl{"\x01 http://h/a b?c d#e f \x02", "http://h/a%20b?c%20d#e%20f"},
                      GoodUrl{"http://h/\x7f\xc2\x85?\x7f#\x7f", "http://h/%7F%C2%85?%7F#%7F"},
                      GoodUrl{"http://h/\xe2\x80\x83?\xc2\xa0", "http://h/%E2%80%83?%C2%A0"},
                      GoodUrl{"http://u s:p w@h/", "http://u%20s:p%20w@h/"},
                      GoodUrl{"http://h/~_|^`{} x", "http://h/~_|%5E%60%7B%7D%20x"},
                      GoodUrl{"http://h/?q=a b&_='~", "http://h/?q=a%20b&_=%27~"},
                      GoodUrl{"foo://h/?'", "foo://h/?'"}, GoodUrl{"http://h/#`\"<>", "http://h/#%60%22%3C%3E"},
                      GoodUrl{"mailto:x y?z", "mailto:x y?z"}, GoodUrl{"mailto:x \x01y #z", "mailto:x %01y%20#z"}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, ParseSuccess,
    ::testing::Values(GoodUrl{"HTTP://H.Example:80/", "http://h.example/"},
                      GoodUrl{"https://a.com\\x", "https://a.com/x"}, GoodUrl{"http:\\\\h\\a\\b", "http://h/a/b"},
                      GoodUrl{"http://0x7f.1/", "http://127.0.0.1/"}, GoodUrl{"http://2130706433/", "http://127.0.0.1/"},
                      GoodUrl{"http://0177.0.0.1./", "http://127.0.0.1/"}, GoodUrl{"http://0x/", "http://0.0.0.0/"},
                      GoodUrl{"http://%30/", "http://0.0.0.0/"}, GoodUrl{"http://1.2.3.4.x/", "http://1.2.3.4.x/"},
                      GoodUrl{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
                      GoodUrl{"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
                      GoodUrl{"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/"},
                      GoodUrl{"HTTP://\xc3\x84\xc3\x96.com/", "http://xn--4ca0b.com/"},
                      GoodUrl{"http://\xe2\x98\x83.com/", "http://xn--n3h.com/"},
                      GoodUrl{"http://\xc3\xbc-.com/", "http://xn----dha.com/"},  // hyphens unchecked
                      GoodUrl{"http://stra\xc3\x9f" "e.de/", "http://xn--strae-oqa.de/"},  // nontransitional
                      GoodUrl{"http://\xef\xbc\xa1.com/", "http://a.com/"},
                      GoodUrl{"http://XN--N3H.com/", "http://xn--n3h.com/"},
                      // an ASCII host is only lower-cased, whatever ToASCII records:
                      // "xn--" labels that are no valid Punycode of a valid label pass
                      GoodUrl{"http://xn--/", "http://xn--/"}, GoodUrl{"http://XN--A.b/", "http://xn--a.b/"},
                      GoodUrl{"http://xn--a.com/", "http://xn--a.com/"},
                      GoodUrl{"http://xn--1ug.com/", "http://xn--1ug.com/"},
                      GoodUrl{"http://xn--8i7caa/", "http://xn--8i7caa/"},
                      GoodUrl{"http://xn--abc-.com/", "http://xn--abc-.com/"},
                      GoodUrl{"http://xn--4db.1a/", "http://xn--4db.1a/"},
                      GoodUrl{"http://\xc2\xad./", "http://./"},
                      GoodUrl{"http://a_b.c-/", "http://a_b.c-/"}, GoodUrl{"http://h%2Ex/", "http://h.x/"},
                      GoodUrl{"foo://\xc3\xb1%/x", "foo://%C3%B1%/x"}, GoodUrl{"foo://H/", "foo://H/"},
                      GoodUrl{"foo://", "foo://"}, GoodUrl{"foo://[::1]:0/", "foo://[::1]:0/"},
                      GoodUrl{"https://h:443/", "https://h/"}, GoodUrl{"ws://h:80/", "ws://h/"},
                      GoodUrl{"http://h:/", "http://h/"}, GoodUrl{"http://h:00080/", "http://h/"}));

INSTANTIATE_TEST_SUITE_P(
    Paths, ParseSuccess,
    ::testing::Values(GoodUrl{"http://h/a/./b/../c", "http://h/a/c"},
                      GoodUrl{"http://h/%2e/a/%2E%2e/b/.%2e", "http://h/"},
                      GoodUrl{"http://h/a/..", "http://h/"}, GoodUrl{"http://h/..//a", "http://h//a"},
                      GoodUrl{"http://h", "http://h/"}, GoodUrl{"foo://h", "foo://h"},
                      GoodUrl{"foo:/a/../b", "foo:/b"}, GoodUrl{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
                      GoodUrl{"foo:////x", "foo:////x"}, GoodUrl{"non:spec", "non:spec"},
                      GoodUrl{"file:///C|/x/../..", "file:///C:/"}, GoodUrl{"file://localhost/a", "file:///a"},
                      GoodUrl{"file:c:\\x", "file:///c:/x"}, GoodUrl{"FILE://H/x", "file://h/x"},
                      GoodUrl{"http:/x", "http://x/"}, GoodUrl{"http:x", "http://x/"},
                      GoodUrl{"http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
                      GoodUrl{"http://h/a%zz%2F", "http://h/a%zz%2F"}));

TEST(Url, PastFourGigabytesOverflows) {
  // The text itself is never read past its length: a view of 4 GB + 1 of a
  // small buffer is enough to be refused.
  const char tiny[] = "http://h/";
  const std::string_view huge(tiny, std::size_t{1} << 32 | 1);
  auto r = ParsedUrl::parse(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), UrlErrorKind::Overflow);
  auto base = ParsedUrl::parse("http://h/");
  ASSERT_TRUE(base.has_value());
  auto joined = base->join(huge);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), UrlErrorKind::Overflow);
}

// A long text is no error of its own below 4 GB.
TEST(Url, LongTextsParse) {
  auto r = ParsedUrl::parse("http://h/" + std::string(1 << 20, ' ') + "x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text().size(), 9 + 3 * (std::size_t{1} << 20) + 1);
}

// A long domain is converted in runs of labels, each run a call of ICU's;
// the result and the verdict are those of one call on the whole domain,
// the bidi rule included (one right-to-left label anywhere asks every label
// to meet the rule).
TEST(Uts46, RunsOfLabelsConvertAsTheWholeDomain) {
  const char* const labels[] = {
      "a", "1a", "a1", "a-", "-a", "", "ab_c", "xn--4db", "XN--4DB", "xn--ls8h", "xn--", "xn--1ug", "1",
      "\xc3\xa9",                  // e with acute
      "\xc3\xbc-",                 // u with diaeresis, hyphen
      "\xc3\x9f",                  // sharp s
      "\xd7\x90",                  // alef: right-to-left
      "\xd7\x90\xd7\x91",          // alef bet
      "\xd8\xa7",                  // arabic alef
      "\xd7\x90" "1",              // right-to-left ending in a digit
      "1\xd7\x90",                 // beginning with a digit
      "\xd7\x90" "a",              // right-to-left with a left-to-right letter
      "\xd9\xa1",                  // arabic-indic digit alone
      "a\xd9\xa1",                 // left-to-right with an arabic-indic digit
      "\xd8\xa7\xd9\xa1\xdb\xb1",  // arabic-indic and extended digits mixed
      "\xd7\x90\xcc\x80",          // right-to-left, then a combining mark
      "\xcc\x80" "a",              // leading combining mark
      "a\xe2\x80\x8c" "b",        // joiner out of context
      "\xc2\xad",                  // ignored: an empty label
      "a\xe3\x80\x82\xd7\x90",    // an ideographic full stop inside
      "\xef\xbc\x8e" "b",         // a fullwidth full stop first
      "\xe2\x98\x83",              // snowman
      "\x80",                       // not UTF-8
  };
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  const auto shown = [](const std::expected<std::string, UrlErrorKind>& r) {
    return r ? *r : "(" + std::string(url_error_name(r.error())) + ")";
  };
  std::mt19937 rng(20261218);
  int accepted = 0, refused = 0, refused_across_labels = 0;
  for (int i = 0; i < 20000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 8);
    std::string domain;
    bool each_alone = true;
    for (int k = 0; k < n; ++k) {
      const char* label = labels[rng() % std::size(labels)];
      if (k) domain += '.';
      domain += label;
      each_alone = each_alone && uts46_to_ascii(label, kWhole).has_value();
    }
    if (rng() % 8 == 0) domain += '.';
    const auto whole = uts46_to_ascii(domain, kWhole);
    for (const std::size_t run : {std::size_t{1}, std::size_t{6}, std::size_t{16}})
      ASSERT_EQ(shown(uts46_to_ascii(domain, run)), shown(whole)) << quoted(domain) << " in runs of " << run;
    ++(whole ? accepted : refused);
    refused_across_labels += !whole && each_alone;
  }
  // both verdicts, and refusals no label earns alone, are well represented
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
  EXPECT_GT(refused_across_labels, 500);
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
  ASSERT_TRUE(joined.has_value()) << url_error_text(joined.error());
  EXPECT_EQ(*joined, GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Join,
    ::testing::Values(JoinCase{"https://h.example", "/tags", "https://h.example/tags"},
                      // a route path replaces the base URL's own path, query and fragment
                      JoinCase{"https://h.example/base/v1?x=1#f", "/tags", "https://h.example/tags"},
                      JoinCase{"https://h.example/base?x=1", "/markets/a%2Fb?x=1", "https://h.example/markets/a%2Fb?x=1"},
                      JoinCase{"http://u:p@127.0.0.1:8080", "/a?b=c", "http://u:p@127.0.0.1:8080/a?b=c"},
                      JoinCase{"http://h", "/", "http://h/"},
                      JoinCase{"http://h", "/a b", "http://h/a%20b"},
                      JoinCase{"http://h", "/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
                      JoinCase{"http://h", "/a/./b/../%2e%2E/c?'", "http://h/c?%27"},
                      JoinCase{"foo://h/x", "/a?'", "foo://h/a?'"},
                      JoinCase{"foo:/x", "/a", "foo:/a"},
                      JoinCase{"http://h", "/a\tb\n", "http://h/ab"},
                      JoinCase{"http://h", "/a\\b", "http://h/a/b"},
                      JoinCase{"http://h", "//o/a b~_", "http://o/a%20b~_"},
                      JoinCase{"http://h", "\\\\o\\a", "http://o/a"},
                      JoinCase{"http://h", " /p", "http://h/p"},
                      JoinCase{"http://h/a/b", "c", "http://h/a/c"},
                      JoinCase{"http://h/a", "?q", "http://h/a?q"},
                      JoinCase{"http://h", "https://o:443/x", "https://o/x"},
                      JoinCase{"file:///C:/a/b", "/x", "file:///C:/x"},
                      JoinCase{"file:///a/b", "/c|/x", "file:///c:/x"},
                      JoinCase{"mailto:x@y", "#f", "mailto:x@y#f"},
                      JoinCase{"mailto:x@y", "http://h/", "http://h/"}));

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

INSTANTIATE_TEST_SUITE_P(
    Urls, JoinFailure,
    ::testing::Values(BadJoin{"mailto:x@y", "/tags", K::RelativeUrlWithCannotBeABaseBase},
                      BadJoin{"non:spec", "?q", K::RelativeUrlWithCannotBeABaseBase},
                      BadJoin{"http://h", "//", K::EmptyHost}, BadJoin{"http://h", "//o b/x", K::InvalidDomainCharacter},
                      BadJoin{"http://h", "//u s@/x", K::EmptyHost}, BadJoin{"http://h", "//o:8 0/", K::InvalidPort},
                      BadJoin{"http://h", "//1.2.3.999/", K::InvalidIpv4Address},
                      BadJoin{"http://h", "//[::1%251]/", K::InvalidIpv6Address},
                      BadJoin{"http://h", "//\xc2\x80/", K::IdnaError},
                      BadJoin{"http://h", "http://o:x/", K::InvalidPort}));

TEST(Url, OpaqueBaseParsesButNothingJoins) {
  auto base = ParsedUrl::parse("mailto:x@y");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->text(), "mailto:x@y");
  auto joined = base->join("/tags");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), UrlErrorKind::RelativeUrlWithCannotBeABaseBase);
}

TEST(Url, RedactUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@h.example:8443/p?q=a@b", "https://h.example:8443/p?q=a@b"},
      {"https://token@h.example/", "https://h.example/"},
      {"https://h.example/p@x", "https://h.example/p@x"},
      {"mailto:x@y", "mailto:x@y"},
      // only an authority holds user info: these paths are no authority
      {"foo:a://b@c", "foo:a://b@c"},
      {"foo:/a://b@c", "foo:/a://b@c"},
      {"foo://u@h/a://b@c", "foo://h/a://b@c"},
      {"file:///a://b@c", "file:///a://b@c"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_userinfo(url), shown) << url;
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
