#include "core/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "core/curl_memory.hpp"

namespace veltrane::core {

struct ParsedUrl::Handle {
  CURLU* url = nullptr;
  ~Handle() {
    if (url) curl_url_cleanup(url);
  }
};

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

// libcurl refuses texts from this size up; libcurl 8 says so
// (CURLUE_TOO_LARGE), 7.x reports it as running out of memory.
constexpr std::size_t kCurlMaxInput = kMaxUrlBytes;

// libcurl's parser codes onto the URL error kinds whose texts the services'
// errors print. `size` is the length of the text(s) libcurl was given.
UrlErrorKind kind_of(CURLUcode rc, std::size_t size) {
  switch (static_cast<int>(rc)) {
    case CURLUE_OUT_OF_MEMORY:
      if (size >= kCurlMaxInput) return UrlErrorKind::Overflow;
      throw std::bad_alloc();
    case CURLUE_NO_HOST: return UrlErrorKind::EmptyHost;
    case CURLUE_BAD_PORT_NUMBER:
    case CURLUE_NO_PORT: return UrlErrorKind::InvalidPort;
    case CURLUE_BAD_IPV6:
    case CURLUE_NO_ZONEID: return UrlErrorKind::InvalidIpv6Address;
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
    case CURLUE_BAD_PATH:
    case CURLUE_BAD_QUERY:
    case CURLUE_BAD_FRAGMENT:
    case CURLUE_URLDECODE: return UrlErrorKind::InvalidDomainCharacter;
    case 30: return UrlErrorKind::IdnaError;  // CURLUE_LACKS_IDN
    case 31: return UrlErrorKind::Overflow;   // CURLUE_TOO_LARGE (libcurl 8)
    default: return UrlErrorKind::RelativeUrlWithoutBase;
  }
}

// Throws std::bad_alloc when one of libcurl's allocations failed on this
// thread since it was made.
class NoMemoryCheck {
 public:
  void operator()() const {
    if (curl_allocation_failures() != before_) throw std::bad_alloc();
  }

 private:
  std::uint64_t before_ = curl_allocation_failures();
};

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Whether libcurl 7.88 takes `text` for an absolute URL (its
// Curl_is_absolute_url, without guessing a scheme): up to 40 of
// A-Z a-z 0-9 + - . and then ':'. Any other text is joined onto the base.
bool curl_takes_as_absolute(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && i < 40) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      break;
    ++i;
  }
  return i != 0 && i < text.size() && text[i] == ':';
}

// The scheme of an absolute URL text, or empty when the text does not begin
// with one (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":").
std::string_view scheme_of(std::string_view text) {
  if (text.empty()) return {};
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {};
  }
  return {};
}

bool is_special_scheme(std::string_view scheme) {
  auto eq = [&](std::string_view s) {
    if (s.size() != scheme.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != s[i]) return false;
    }
    return true;
  };
  return eq("http") || eq("https") || eq("ws") || eq("wss") || eq("ftp");
}

constexpr unsigned kTakeBlanks = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

bool is_blank_or_control(char c) { return is_c0_or_space(c) || c == 0x7f; }

// Whether the part `what` of `u` holds `mark`.
bool part_holds(CURLU* u, CURLUPart what, char mark) {
  CurlStr s;
  if (curl_url_get(u, what, &s.p, 0) != CURLUE_OK || s.p == nullptr) return false;
  return std::string_view(s.p).find(mark) != std::string_view::npos;
}

// libcurl 8 refuses a blank or a control character anywhere in the text
// before it reads any part (CURLUE_MALFORMED_INPUT); 7.x reads the parts and
// refuses the one that holds it, in that part's words, and takes blanks in a
// path, query or fragment once asked to percent-encode them. The text is
// read here as 7.x reads it: each such character is put as a mark that no
// part refuses, and the part the mark lands in decides.
CURLUcode set_url_with_blanks(CURLU* u, const std::string& text) {
  char mark = 0;
  for (const char candidate : {'~', '_'})
    if (text.find(candidate) == std::string::npos) {
      mark = candidate;
      break;
    }
  if (mark == 0) return CURLUE_MALFORMED_INPUT;
  std::string marked = text;
  bool controls = false;
  for (char& c : marked) {
    if (!is_blank_or_control(c)) continue;
    controls = controls || c != ' ';
    c = mark;
  }
  CurlUrlPtr probe(curl_url());
  if (!probe) return CURLUE_OUT_OF_MEMORY;
  const CURLUcode rc = curl_url_set(probe.get(), CURLUPART_URL, marked.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_IPV6) {
    // In brackets, a blank is a bad host name to 7.x; anywhere else, the
    // address was bad already.
    std::string without;
    for (const char c : text)
      if (!is_blank_or_control(c)) without.push_back(c);
    CurlUrlPtr other(curl_url());
    if (!other) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(other.get(), CURLUPART_URL, without.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_BAD_IPV6
               ? CURLUE_BAD_IPV6
               : CURLUE_BAD_HOSTNAME;
  }
  if (rc != CURLUE_OK) return rc;
  for (const CURLUPart what : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_HOST})
    if (part_holds(probe.get(), what, mark)) return CURLUE_BAD_HOSTNAME;
  if (controls) return CURLUE_BAD_PATH;
  return curl_url_set(u, CURLUPART_URL, text.c_str(), kTakeBlanks);
}

CURLUcode set_url(CURLU* u, const std::string& text) {
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_PATH || rc == CURLUE_BAD_QUERY || rc == CURLUE_BAD_FRAGMENT) {
    // Blanks and the like: percent-encode them, as a browser-style parser does.
    rc = curl_url_set(u, CURLUPART_URL, text.c_str(), kTakeBlanks);
  } else if (rc == CURLUE_MALFORMED_INPUT &&
             std::any_of(text.begin(), text.end(), [](char c) { return is_blank_or_control(c); })) {
    rc = set_url_with_blanks(u, text);
  }
  return rc;
}

}  // namespace

std::expected<ParsedUrl, UrlErrorKind> ParsedUrl::parse(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UrlErrorKind::Overflow);
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  std::string text(input);
  if (text.find('\0') != std::string::npos) return std::unexpected(UrlErrorKind::InvalidDomainCharacter);

  // libcurl's parser does not always say that an allocation failed inside
  // it (it may go on with a part it could not copy): whatever it answers
  // then is memory that ran out.
  const NoMemoryCheck check;
  CurlUrlPtr u(curl_url());
  if (!u) throw std::bad_alloc();
  CURLUcode rc = set_url(u.get(), text);
  check();
  if (rc == CURLUE_BAD_SLASHES) {
    std::string_view scheme = scheme_of(text);
    if (!scheme.empty() && is_special_scheme(scheme)) {
      // "http:host/x" and "http:/host/x" mean "http://host/x".
      std::string_view rest = std::string_view(text).substr(scheme.size() + 1);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      text = std::string(scheme) + "://" + std::string(rest);
      rc = set_url(u.get(), text);
    } else if (!scheme.empty()) {
      // "mailto:x@y": an opaque URL; it parses, but nothing joins onto it.
      ParsedUrl out;
      out.text_ = std::move(text);
      out.cannot_be_a_base_ = true;
      return out;
    }
  }
  check();
  if (rc != CURLUE_OK) return std::unexpected(kind_of(rc, text.size()));

  CurlStr s;
  rc = curl_url_get(u.get(), CURLUPART_URL, &s.p, 0);
  check();
  if (rc != CURLUE_OK) return std::unexpected(kind_of(rc, text.size()));
  ParsedUrl out;
  out.text_ = s.p;
  auto h = std::make_shared<Handle>();
  h->url = u.release();
  out.handle_ = std::move(h);
  return out;
}

std::expected<std::string, UrlErrorKind> ParsedUrl::join(std::string_view reference) const {
  if (cannot_be_a_base_ || !handle_) {
    if (!scheme_of(reference).empty()) {
      auto absolute = ParsedUrl::parse(reference);
      if (!absolute) return std::unexpected(absolute.error());
      return absolute->text();
    }
    return std::unexpected(UrlErrorKind::RelativeUrlWithCannotBeABaseBase);
  }
  if (reference.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UrlErrorKind::Overflow);
  std::string ref(reference);
  if (ref.find('\0') != std::string::npos) return std::unexpected(UrlErrorKind::InvalidDomainCharacter);

  const NoMemoryCheck check;
  CurlUrlPtr u(curl_url_dup(handle_->url));
  if (!u) throw std::bad_alloc();
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  check();
  // libcurl 7.88 joins a relative reference onto the URL it reads back
  // from the handle; when that read finds no memory, it parses the
  // reference alone and says it has no scheme. Onto a base, which always
  // reads back, that answer means memory ran out.
  if (rc == CURLUE_BAD_SCHEME && !curl_takes_as_absolute(ref)) throw std::bad_alloc();
  if (rc != CURLUE_OK) return std::unexpected(kind_of(rc, ref.size() + text_.size()));
  CurlStr s;
  rc = curl_url_get(u.get(), CURLUPART_URL, &s.p, 0);
  check();
  if (rc != CURLUE_OK) return std::unexpected(kind_of(rc, ref.size() + text_.size()));
  return std::string(s.p);
}

std::string redact_userinfo(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

}  // namespace veltrane::core
