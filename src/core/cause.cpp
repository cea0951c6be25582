#include "core/cause.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "core/http.hpp"

#include "core/url.hpp"

namespace veltrane::core {

bool is_resource_errno(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

bool is_descriptor_errno(int err) noexcept { return err == EMFILE || err == ENFILE; }

HttpError request_error(HttpError::Kind kind, const std::string& url, int code, std::string detail) {
  return HttpError{kind, redact_userinfo(url), code, std::move(detail)};
}

void set_cause(HttpError& error, int err) {
  error.cause = std::generic_category().message(err);
  error.cause_errno = err;
}

HttpError no_memory_error(HttpError::Kind kind, const std::string& url, int code) noexcept {
  try {
    HttpError error = request_error(kind, url, code, {});
    set_cause(error, ENOMEM);
    return error;
  } catch (...) {
    HttpError error;
    error.kind = kind;
    error.curl_code = code;
    error.cause_errno = ENOMEM;
    return error;
  }
}

namespace {
// The host of a URL (its scheme may be left out, as in a proxy setting),
// without user or port; an IPv6 address keeps its brackets.
std::string_view host_of(std::string_view url) noexcept {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.rfind(':'));
}

bool is_address_or_local(std::string_view host) noexcept {
  if (host.empty() || host.starts_with('[')) return true;
  char text[64];
  if (host.size() < sizeof text) {
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = 0;
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) == 1) return true;
  }
  constexpr std::string_view kLocal = "localhost", kLocalTail = ".localhost";
  auto ends_icase = [&](std::string_view tail) {
    return host.size() >= tail.size() && ascii_iequals(host.substr(host.size() - tail.size()), tail);
  };
  return ascii_iequals(host, kLocal) || ends_icase(kLocalTail);
}
}  // namespace

bool needs_lookup(std::string_view url, std::string_view proxy) noexcept {
  // A proxy's own name is looked up (the target's too, by a SOCKS proxy
  // that resolves locally: counted alike, erring on the side of asking).
  if (!proxy.empty() && !is_address_or_local(host_of(proxy))) return true;
  return !is_address_or_local(host_of(url));
}

bool lookup_target(std::string_view url, std::string& host, int& port) {
  if (!needs_lookup(url, {})) return false;
  const std::string_view name = host_of(url);
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest.remove_prefix(name.size());
  int p = ascii_iequals(url.substr(0, 6), "https:") ? 443 : 80;
  if (rest.starts_with(':') && rest.size() > 1) {
    p = 0;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9' || p > 65535) return false;
      p = p * 10 + (c - '0');
    }
  }
  if (p <= 0 || p > 65535) return false;
  host.assign(name);
  port = p;
  return true;
}

std::optional<ProxyHost> proxy_host(std::string_view proxy) {
  struct Cleanup {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Cleanup> u(curl_url());
  if (!u) throw std::bad_alloc();
  // libcurl's own reading of a proxy setting: any scheme parses, and one
  // left out is guessed.
  const std::string text(proxy);
  const CURLUcode set =
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (set == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (set != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* got = nullptr;
    const CURLUcode rc = curl_url_get(u.get(), which, &got, flags);
    if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (rc != CURLUE_OK || got == nullptr) return false;
    try {
      out.assign(got);
    } catch (...) {
      curl_free(got);
      throw;
    }
    curl_free(got);
    return true;
  };
  std::string scheme, port;
  ProxyHost out;
  if (!part(CURLUPART_SCHEME, 0, scheme) || !part(CURLUPART_HOST, CURLU_URLDECODE, out.host) || out.host.empty())
    return std::nullopt;
  const bool https = ascii_iequals(scheme, "https");
  out.takes_address =
      ascii_iequals(scheme, "socks5") || ascii_iequals(scheme, "socks4") || ascii_iequals(scheme, "socks");
  if (!https && !out.takes_address && !ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "socks5h") &&
      !ascii_iequals(scheme, "socks4a"))
    return std::nullopt;  // libcurl refuses any other
  out.port = https ? 443 : 1080;
  if (part(CURLUPART_PORT, 0, port)) {
    out.port = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || out.port > 65535) return std::nullopt;
      out.port = out.port * 10 + (c - '0');
    }
    if (out.port > 65535) return std::nullopt;
  }
  in_addr a{};
  out.ipv4 = ::inet_pton(AF_INET, out.host.c_str(), &a) == 1;
  out.is_name = !is_address_or_local(out.host);
  return out;
}

int lookup_descriptors_refused() noexcept {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  const int third = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
  const int err = third < 0 ? errno : 0;
  if (third >= 0) ::close(third);
  ::close(pair[0]);
  ::close(pair[1]);
  return err;
}

int failure_errno(int seen, CURLcode rc, const char* errbuf, bool allocations_failed) noexcept {
  if (seen != 0) return seen;
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    // libcurl's threaded lookup writes this when it could not start: its
    // allocations, its pair of descriptors (asked for just before, see
    // lookup_descriptors_refused) or its thread.
    constexpr std::string_view kNoThread = "getaddrinfo() thread failed to start";
    if (errbuf != nullptr && std::string_view(errbuf).starts_with(kNoThread))
      return allocations_failed ? ENOMEM : EAGAIN;
  }
  return allocations_failed ? ENOMEM : 0;
}

}  // namespace veltrane::core
