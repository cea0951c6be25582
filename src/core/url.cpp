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

// The length of the scheme libcurl 7.88 reads at the start of `text` (its
// Curl_is_absolute_url, without guessing a scheme): up to 40 of
// A-Z a-z 0-9 + - . and then ':'; 0 when there is none, and any other text
// is joined onto the base.
std::size_t curl_scheme_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && i < 40) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      break;
    ++i;
  }
  return i != 0 && i < text.size() && text[i] == ':' ? i : 0;
}

bool curl_takes_as_absolute(std::string_view text) { return curl_scheme_length(text) != 0; }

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
// libcurl 8's code for a text past its size limit; 7.x has no name for it.
constexpr auto kCurlTooLarge = static_cast<CURLUcode>(31);

bool is_blank_or_control(char c) { return is_c0_or_space(c) || c == 0x7f; }

// Whether `part` holds a control character, or a blank unless blanks are
// taken there.
bool holds_blank(std::string_view part, bool blanks_taken) {
  return std::any_of(part.begin(), part.end(),
                     [&](char c) { return is_blank_or_control(c) && !(blanks_taken && c == ' '); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A drive letter ("c:", "c|" then a slash, a backslash or the end), which a
// file: URL may not hold off Windows.
bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\');
}

// The port that may end a host (after the name, or after an IPv6 address's
// bracket): digits up to 65535, or nothing. `host` is left without it.
CURLUcode split_port(std::string_view host_and_port, std::string_view& host) {
  std::string_view port;
  if (host_and_port.starts_with('[')) {
    const std::size_t close = host_and_port.find(']');
    if (close == std::string_view::npos) return CURLUE_BAD_IPV6;
    host = host_and_port.substr(0, close + 1);
    const std::string_view after = host_and_port.substr(close + 1);
    if (after.empty()) return CURLUE_OK;
    if (after.front() != ':') return CURLUE_BAD_PORT_NUMBER;
    port = after.substr(1);
  } else {
    const std::size_t colon = host_and_port.find(':');
    host = host_and_port.substr(0, colon);
    if (colon == std::string_view::npos) return CURLUE_OK;
    port = host_and_port.substr(colon + 1);
  }
  unsigned long value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return CURLUE_BAD_PORT_NUMBER;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xffff) return CURLUE_BAD_PORT_NUMBER;
  }
  return CURLUE_OK;
}

// How a text holding a blank or a control character reads: which part
// refuses it, or that it parses once its blanks are percent-encoded.
struct BlankReading {
  CURLUcode refusal = CURLUE_OK;  // CURLUE_OK: parse it with blanks taken
  std::size_t rest = 0;           // where the path, query and fragment begin
  bool blank_authority = false;   // blanks before the path: refused once the rest parses
};

// The URL parser's verdict on a text with blanks or controls, given in the
// order and in the words of each part, whichever libcurl is linked: libcurl
// 8 refuses such a text whole before it reads any part, 7.x names the part.
// Blanks are taken (percent-encoded) only in a path, query or fragment, and
// only when `blanks_after_host`: anywhere else, and any control, refuses the
// text. The checks run in the order in which the parts are read: the scheme
// and its slashes, the host's presence, then the path, query and fragment,
// then the user information, the port and the host.
BlankReading read_blanks(std::string_view text, bool blanks_after_host) {
  BlankReading out;
  const std::size_t scheme = curl_scheme_length(text);
  if (scheme == 0) return {CURLUE_BAD_SCHEME};
  std::string_view authority;
  std::string_view rest;
  if (equals_ignoring_case(text.substr(0, scheme), "file")) {
    // No host but this machine's, and no drive letter.
    if (text.size() <= 6) return {CURLUE_BAD_FILE_URL};
    rest = text.substr(5);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      if (!rest.starts_with('/') && !starts_with_drive(rest)) {
        std::string_view name = rest.substr(0, 10);
        if (!equals_ignoring_case(name, "localhost/") && name != "127.0.0.1/") return {CURLUE_BAD_FILE_URL};
        rest.remove_prefix(9);
      }
    }
    if ((rest.starts_with('/') && starts_with_drive(rest.substr(1))) || starts_with_drive(rest))
      return {CURLUE_BAD_FILE_URL};
  } else {
    std::size_t at = scheme + 1;
    int slashes = 0;
    while (at < text.size() && text[at] == '/' && slashes < 4) {
      ++at;
      ++slashes;
    }
    if (slashes < 1 || slashes > 3) return {CURLUE_BAD_SLASHES};
    std::size_t end = text.find_first_of("/?#", at);
    if (end == std::string_view::npos) end = text.size();
    authority = text.substr(at, end - at);
    rest = text.substr(end);
    if (authority.empty()) return {CURLUE_NO_HOST};
  }
  out.rest = text.size() - rest.size();
  bool blanks_taken = false;
  if (holds_blank(rest, false)) {
    if (!blanks_after_host || holds_blank(rest, true)) return {CURLUE_BAD_PATH};
    blanks_taken = true;
  }
  std::string_view host_and_port = authority;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (holds_blank(userinfo, blanks_taken)) return {CURLUE_BAD_USER};
    out.blank_authority = holds_blank(userinfo, false);
    host_and_port = authority.substr(at + 1);
  }
  std::string_view host;
  if (const CURLUcode rc = split_port(host_and_port, host); rc != CURLUE_OK) return {rc};
  if (holds_blank(host, blanks_taken)) return {CURLUE_BAD_HOSTNAME};
  // Only blanks are left, in the path, query or fragment, and in the user
  // information or the host when those take blanks: the host's are
  // libcurl's to judge as a name or an address.
  out.blank_authority = out.blank_authority || holds_blank(host, false);
  return out;
}

// Parses a text holding blanks or controls as read_blanks says: the
// fragment's blanks and bytes beyond ASCII are percent-encoded here, as
// libcurl 8 does and 7.x does not; libcurl encodes the path's and the query's.
CURLUcode set_url_with_blanks(CURLU* u, const std::string& text) {
  const BlankReading read = read_blanks(text, true);
  if (read.refusal != CURLUE_OK) return read.refusal;
  std::string taken;
  const std::size_t hash = text.find('#', read.rest);
  if (hash != std::string::npos) {
    taken.reserve(text.size() + 16);
    taken.append(text, 0, hash + 1);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = hash + 1; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == ' ' || c >= 0x80) {
        taken.push_back('%');
        taken.push_back(kHex[c >> 4]);
        taken.push_back(kHex[c & 15]);
      } else {
        taken.push_back(static_cast<char>(c));
      }
    }
  }
  const std::string& sent = hash == std::string::npos ? text : taken;
  if (sent.size() > kCurlMaxInput) return kCurlTooLarge;
  // libcurl's percent-encoding of the path and query can outgrow its size
  // limit; 7.x then says it ran out of memory.
  std::size_t grown = text.size();
  bool in_query = false;
  for (std::size_t i = read.rest; i < std::min(hash, text.size()); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    in_query = in_query || c == '?';
    if ((c == ' ' && !in_query) || c >= 0x80) grown += 2;
  }
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, sent.c_str(), kTakeBlanks);
  if (rc == CURLUE_OUT_OF_MEMORY && grown >= kCurlMaxInput) return kCurlTooLarge;
  // libcurl keeps a blank in a user name, a password or an IPv6 zone as
  // written: the URL could not be sent, nor anything joined onto it.
  if (rc == CURLUE_OK && read.blank_authority) return CURLUE_BAD_HOSTNAME;
  return rc;
}

// A text with blanks or controls is read here, the same way whichever
// libcurl is linked (7.x even takes a control as a file: URL's one-byte path,
// and writes "(nil)" for it).
CURLUcode set_url(CURLU* u, const std::string& text, bool blanks) {
  if (blanks && text.size() <= kCurlMaxInput) return set_url_with_blanks(u, text);
  return curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
}

// The text libcurl 7.x reads when it joins the relative reference `ref`
// onto `base` (its concat_url): the reference's blanks percent-encoded,
// those of a new host ("//host") excepted, and its controls left as they are.
std::string joined_like_curl(std::string_view base, std::string_view ref) {
  std::string out(base);
  std::size_t host = out.find("//");
  host = host == std::string::npos ? 0 : host + 2;
  std::string_view use = ref;
  bool new_host = false;
  bool path_empty = false;  // nothing left of the base's path
  if (!ref.starts_with('/')) {
    if (const std::size_t q = out.find('?', host); q != std::string::npos) out.resize(q);
    if (!ref.starts_with('?'))
      if (const std::size_t slash = out.rfind('/'); slash != std::string::npos && slash >= host) out.resize(slash);
    std::size_t path = out.find('/', host);
    if (path != std::string::npos) ++path;
    if (use.starts_with("./")) use.remove_prefix(2);
    int up = 0;
    while (use.starts_with("../")) {
      ++up;
      use.remove_prefix(3);
    }
    if (path != std::string::npos) {
      while (up-- > 0) {
        const std::size_t slash = out.rfind('/');
        if (slash == std::string::npos || slash < path) {
          out.resize(path);
          break;
        }
        out.resize(slash);
      }
      path_empty = out.size() == path;
    }
  } else if (ref.starts_with("//")) {
    out.resize(host);
    use.remove_prefix(2);
    new_host = true;
    path_empty = true;
  } else {
    std::size_t cut = out.find('/', host);
    const std::size_t q = out.find('?', host);
    if (cut == std::string::npos || (q != std::string::npos && q < cut)) cut = q;
    if (cut != std::string::npos) out.resize(cut);
  }
  if (!use.starts_with('/') && !use.starts_with('?') && !path_empty) out.push_back('/');
  std::size_t kept = 0;
  if (new_host) {
    std::size_t from = use.find("//");
    from = from == std::string_view::npos ? 0 : from + 2;
    kept = use.find_first_of("/?", from);
    if (kept == std::string_view::npos) kept = use.size();
  }
  out.append(use.substr(0, kept));
  bool in_path = true;
  for (const char c : use.substr(kept)) {
    if (c == ' ') {
      out.append(in_path ? "%20" : "+");
      continue;
    }
    if (c == '?') in_path = false;
    out.push_back(c);
  }
  return out;
}

// The verdict on a reference holding blanks or controls, joined onto
// `base`: an absolute reference is read as it is, blanks refused anywhere; a
// relative one is read as libcurl 7.x joins it (libcurl 8 percent-encodes
// its controls too, and takes them).
CURLUcode refuse_blanks_in_reference(std::string_view base, std::string_view ref) {
  if (curl_takes_as_absolute(ref)) return read_blanks(ref, false).refusal;
  const std::string joined = joined_like_curl(base, ref);
  return holds_blank(joined, false) ? read_blanks(joined, false).refusal : CURLUE_OK;
}

}  // namespace

std::expected<ParsedUrl, UrlErrorKind> ParsedUrl::parse(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(UrlErrorKind::Overflow);
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  std::string text(input);
  const bool blanks = holds_blank(text, false);  // a NUL among them
  if (blanks && text.find('\0') != std::string::npos) return std::unexpected(UrlErrorKind::InvalidDomainCharacter);

  // libcurl's parser does not always say that an allocation failed inside
  // it (it may go on with a part it could not copy): whatever it answers
  // then is memory that ran out.
  const NoMemoryCheck check;
  CurlUrlPtr u(curl_url());
  if (!u) throw std::bad_alloc();
  CURLUcode rc = set_url(u.get(), text, blanks);
  check();
  if (rc == CURLUE_BAD_SLASHES) {
    std::string_view scheme = scheme_of(text);
    if (!scheme.empty() && is_special_scheme(scheme)) {
      // "http:host/x" and "http:/host/x" mean "http://host/x".
      std::string_view rest = std::string_view(text).substr(scheme.size() + 1);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      text = std::string(scheme) + "://" + std::string(rest);
      rc = set_url(u.get(), text, blanks);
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
  if (holds_blank(ref, false)) {  // a NUL among them
    if (ref.find('\0') != std::string::npos) return std::unexpected(UrlErrorKind::InvalidDomainCharacter);
    const CURLUcode refusal = refuse_blanks_in_reference(text_, ref);
    if (refusal != CURLUE_OK) return std::unexpected(kind_of(refusal, ref.size() + text_.size()));
  }

  const NoMemoryCheck check;
  CurlUrlPtr u(curl_url_dup(handle_->url));
  if (!u) throw std::bad_alloc();
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  check();
  // libcurl joins a relative reference onto the URL it reads back from the
  // handle; when that read finds no memory, it parses the reference alone
  // and says it has no scheme (libcurl 8: that it is malformed, when it
  // holds a blank). Onto a base, which always reads back, that answer means
  // memory ran out.
  if ((rc == CURLUE_BAD_SCHEME || rc == CURLUE_MALFORMED_INPUT) && !curl_takes_as_absolute(ref))
    throw std::bad_alloc();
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
