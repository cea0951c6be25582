/*
 * Sorts the hosts of a URL and its proxy setting into literal addresses, local names and names to
 * look up, keeps the addresses found for each, and turns them into "+host:port:list" entries for
 * libcurl. PeerNames::find fills target_ and proxy_, which the other methods read, so it comes
 * first. known then tells whether a name has fresh addresses, looked_up stores what a finished
 * lookup brought, and hand writes the entries. whose goes the other way, from a peer address back
 * to the name it belongs to.
 */
#include "core/peer_names.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <new>

#include "core/curl_memory.hpp"
#include "core/http.hpp"
#include "core/lookup.hpp"

namespace veltrane::core {

namespace {

// The host of a URL, without user or port; an IPv6 address keeps its
// brackets.
std::string_view host_of(std::string_view url) noexcept {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Without a closing bracket, find gives npos, npos + 1 wraps to 0 and the host comes out empty.
  if (url.starts_with('[')) return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.rfind(':'));
}

bool is_local(std::string_view host) noexcept {
  constexpr std::string_view kLocal = "localhost", kLocalTail = ".localhost";
  // The size test keeps the subtraction from wrapping, which would make substr throw inside a
  // noexcept function. The tail's leading dot keeps "mylocalhost" out.
  return ascii_iequals(host, kLocal) ||
         (host.size() >= kLocalTail.size() && ascii_iequals(host.substr(host.size() - kLocalTail.size()), kLocalTail));
}

bool is_address(std::string_view host) noexcept {
  if (host.empty()) return false;
  // A bracket alone decides; what stands inside is not parsed here.
  if (host.starts_with('[')) return true;
  return parse_address(host, 0).has_value() && host.find(':') == std::string_view::npos;
}

// The URL's port, or its scheme's; 0 when it has none that reads.
int port_of(std::string_view url, std::string_view host) noexcept {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Skips the host by its length, so `host` must be what host_of gave for this same URL; what is
  // left is empty or starts at the port's colon.
  rest.remove_prefix(std::min(host.size(), rest.size()));
  int p = ascii_iequals(url.substr(0, 6), "https:") ? 443 : 80;
  if (rest.starts_with(':') && rest.size() > 1) {
    p = 0;
    for (const char c : rest.substr(1)) {
      // Testing p before it grows bounds it at 65535 * 10 + 9 = 655359, so digits of any number
      // cannot overflow the int. The last digit's excess is caught by the return below.
      if (c < '0' || c > '9' || p > 65535) return 0;
      p = p * 10 + (c - '0');
    }
  }
  return p > 0 && p <= 65535 ? p : 0;
}

// libcurl's own answer for a local name (7.88's order): IPv4's loopback,
// then IPv6's.
constexpr std::string_view kLocalAddresses = "127.0.0.1,[::1]";

// "+host:port:addresses". Throws std::bad_alloc.
std::string entry_of(const PeerNames::Name& n, std::string_view addresses) {
  std::string e = "+";
  e += n.host;
  e += ':';
  e += std::to_string(n.port);
  e += ':';
  e += addresses;
  return e;
}

// The address list of an entry ("+host:port:list").
std::string_view list_of(std::string_view entry) noexcept {
  // The first two colons end the host and the port; those of IPv6 addresses come later and stay in
  // the list.
  const auto host_end = entry.find(':');
  if (host_end == std::string_view::npos) return {};
  const auto port_end = entry.find(':', host_end + 1);
  return port_end == std::string_view::npos ? std::string_view{} : entry.substr(port_end + 1);
}

bool listed(std::string_view list, const PeerAddress& a, int port) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Compares parsed addresses, not text, so two spellings of one IPv6 address match.
    if (const auto p = parse_address(list.substr(0, comma), port); p && *p == a) return true;
    // Needed to end the loop: npos + 1 is 0, which would remove nothing and test the last item
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<ProxyHost> proxy_host(std::string_view proxy) {
  struct Cleanup {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
  };
  // libcurl's parser may go on past an allocation that failed inside it:
  // what it read then is not the setting's.
  const std::uint64_t failures = curl_allocation_failures();
  const auto check = [&] {
    if (curl_allocation_failures() != failures) throw std::bad_alloc();
  };
  std::unique_ptr<CURLU, Cleanup> u(curl_url());
  if (!u) throw std::bad_alloc();
  // libcurl's own reading of a proxy setting: any scheme parses, and one
  // left out is guessed.
  const std::string text(proxy);
  const CURLUcode set =
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  check();
  if (set == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (set != CURLUE_OK) return std::nullopt;
  // Copies one part of the parsed URL into `out` and frees libcurl's string on each path; false
  // when the part is absent.
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* got = nullptr;
    const CURLUcode rc = curl_url_get(u.get(), which, &got, flags);
    if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (curl_allocation_failures() != failures) {
      curl_free(got);
      throw std::bad_alloc();
    }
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
  // With these schemes the client resolves the target's name and sends the proxy an address;
  // socks5h and socks4a send the name itself.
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
  out.address = is_address(out.host);
  out.is_name = !out.address && !is_local(out.host);
  return out;
}

bool needs_lookup(std::string_view url, std::string_view proxy) noexcept {
  if (!proxy.empty()) {
    try {
      // A proxy that needs no lookup, or does not parse, decides nothing: the URL's own host is
      // still judged below.
      if (const auto p = proxy_host(proxy); p && p->is_name) return true;
    } catch (...) {
      return true;  // no memory to tell: erring on the side of asking
    }
  }
  const std::string_view host = host_of(url);
  return !host.empty() && !is_address(host) && !is_local(host);
}

bool lookup_target(std::string_view url, std::string& host, int& port) {
  if (!needs_lookup(url, {})) return false;
  const std::string_view name = host_of(url);
  const int p = port_of(url, name);
  if (p == 0) return false;
  // `host` and `port` are written only on success. The name is as the URL spells it, not yet
  // passed through lookup_name.
  host.assign(name);
  port = p;
  return true;
}

void PeerNames::find(std::string_view url, std::string_view proxy_setting) {
  const std::string_view host = host_of(url);
  target_.shown.assign(host);
  target_.port = port_of(url, host);
  if (target_.port == 0 || host.empty()) {
    target_.kind = Name::Kind::None;
  } else if (is_address(host)) {
    target_.kind = Name::Kind::Address;
    target_.host.assign(host);
  } else if (lookup_name(host, target_.host)) {
    // Tested on the ASCII form, since IDNA mapping can turn a non-ASCII spelling, such as
    // full-width letters, into "localhost".
    target_.kind = is_local(target_.host) ? Name::Kind::Local : Name::Kind::Lookup;
  }
  proxied_ = !proxy_setting.empty();
  if (proxied_) {
    if (auto p = proxy_host(proxy_setting)) {
      proxy_.port = p->port;
      proxy_takes_address_ = p->takes_address;
      // Copied before p->host is moved from below.
      proxy_.shown = p->host;
      if (p->address) {
        proxy_.kind = Name::Kind::Address;
        proxy_.host = std::move(p->host);
      } else if (lookup_name(p->host, proxy_.host)) {
        proxy_.kind = is_local(proxy_.host) ? Name::Kind::Local : Name::Kind::Lookup;
      }
    }
  }
  // Set last, so an exception on the way does not mark the names as found.
  found_ = true;
}

bool PeerNames::hand(curl_slist*& list) const noexcept {
  for (const Which w : {Which::Target, Which::Proxy}) {
    const Name& n = name(w);
    if (n.kind != Name::Kind::Local && n.kind != Name::Kind::Lookup) continue;
    try {
      std::string entry;
      // A winner narrows the entry to that one address, ahead of the full list.
      if (n.winner)
        entry = entry_of(n, n.winner->text());
      else if (w == Which::Target && target_addresses_handed())
        entry = n.kind == Name::Kind::Local ? entry_of(n, kLocalAddresses) : n.entry;
      else
        entry = entry_of(n, stand_in(w));
      curl_slist* more = curl_slist_append(list, entry.c_str());
      // The caller's list is replaced only after a successful append; on failure it still holds,
      // and must free, what was there.
      if (more == nullptr) return false;
      list = more;
    } catch (...) {
      return false;
    }
  }
  return true;
}

std::optional<PeerNames::Which> PeerNames::whose(const PeerAddress& a) const noexcept {
  for (const Which w : {Which::Proxy, Which::Target}) {
    const Name& n = name(w);
    if (n.kind == Name::Kind::None || (w == Which::Proxy && !proxied_)) continue;
    // The stand_in addresses of both names are tried before any real ones, so a real address of
    // one name cannot claim the other's. Literal addresses are skipped, as hand writes no entry
    // for them.
    if (n.kind != Name::Kind::Address) {
      if (const auto s = parse_address(stand_in(w), n.port); s && *s == a) return w;
    }
  }
  for (const Which w : {Which::Proxy, Which::Target}) {
    const Name& n = name(w);
    if (n.kind == Name::Kind::None || (w == Which::Proxy && !proxied_)) continue;
    // In both passes the proxy comes first, so an address and port shared by both names counts as
    // the proxy's.
    if (n.winner && *n.winner == a) return w;
    switch (n.kind) {
      case Name::Kind::Address:
        if (const auto p = parse_address(n.host, n.port); p && *p == a) return w;
        break;
      case Name::Kind::Local:
        if (listed(kLocalAddresses, a, n.port)) return w;
        break;
      case Name::Kind::Lookup:
        if (listed(list_of(n.entry), a, n.port)) return w;
        break;
      case Name::Kind::None: break;
    }
  }
  return std::nullopt;
}

std::vector<PeerAddress> PeerNames::addresses(Which w) const {
  const Name& n = name(w);
  switch (n.kind) {
    case Name::Kind::Address: return parse_addresses(n.host, n.port);
    case Name::Kind::Local: return parse_addresses(kLocalAddresses, n.port);
    case Name::Kind::Lookup: return parse_addresses(list_of(n.entry), n.port);
    case Name::Kind::None: break;
  }
  return {};
}

bool PeerNames::known(Which w) noexcept {
  Name& n = name(w);
  if (n.kind != Name::Kind::Lookup) return true;
  if (!n.entry.empty() && lookup_fresh(n.made)) return true;
  // Expired addresses go before the cache is asked, so that after a false return neither hand nor
  // whose can use them.
  n.entry.clear();
  if (auto cached = cached_lookup(n.host, n.port, &n.made)) {
    n.entry = std::move(*cached);
    return true;
  }
  return false;
}

void PeerNames::looked_up(Which w, std::string entry, Clock::time_point made) noexcept {
  Name& n = name(w);
  Name& other = name(w == Which::Proxy ? Which::Target : Which::Proxy);
  // The port must match too, as the entry carries it: one host as target on 443 and proxy on 1080
  // takes two lookups.
  if (other.kind == Name::Kind::Lookup && other.port == n.port && ascii_iequals(other.host, n.host)) {
    try {
      // Copied before `entry` is moved from below. If the copy throws, `made` stays unchanged too,
      // so old addresses never get the new time.
      other.entry = entry;  // the same name: found for both
      other.made = made;
    } catch (...) {
      // No memory for the copy: looked up again when it is wanted.
    }
  }
  n.entry = std::move(entry);
  n.made = made;
}

}  // namespace veltrane::core
