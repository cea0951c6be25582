// The hosts a transfer reaches, by name: the URL's host, and its proxy's.
//
// The module looks these names up (lookup.hpp) and makes the connection
// itself (connect.hpp); libcurl decides only where it goes: by the proxy,
// or, the host exempted by NO_PROXY, straight to the host. Until a name's
// connection is made, libcurl is handed a stand-in address for it (one of
// the documentation range, never reached), so that it looks up no name
// itself, and the address it then asks a socket for says whose name it
// wants, whatever order its version asks in. Once connected, libcurl is
// handed the one address that answered, and the socket.
//
// The exception is the target of a SOCKS proxy that is handed the target's
// address (socks4, socks5): libcurl reads that address from its cache for
// the proxy's handshake, so it is handed the target's real addresses,
// looked up before the attempt.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect.hpp"

namespace veltrane::core {

// The host and port libcurl connects to for a proxy setting (`proxy`, its
// scheme optional: http then), read as libcurl reads it; nothing for one
// libcurl refuses (an unknown scheme, no host). Throws std::bad_alloc.
struct ProxyHost {
  // As the setting gives it, percent-escapes decoded; an IPv6 address in
  // brackets.
  std::string host;
  // Its own, or the default for its kind: 443 for an HTTPS proxy, 1080 for
  // any other.
  int port = 0;
  // An IP address (libcurl reads it without a lookup).
  bool address = false;
  // A SOCKS proxy that is handed the target's address (socks4, socks5),
  // looked up on this side; socks4a and socks5h look it up themselves.
  bool takes_address = false;
};
std::optional<ProxyHost> proxy_host(std::string_view proxy);

class PeerNames {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Which : std::uint8_t { Target, Proxy };

  struct Name {
    // None: no such host (no proxy), or one libcurl refuses itself; an IP
    // address; a local name (localhost, *.localhost), answered without a
    // lookup as libcurl answers it; a name the module looks up.
    enum class Kind : std::uint8_t { None, Address, Local, Lookup };
    Kind kind = Kind::None;
    std::string host;   // as libcurl connects to it: ASCII, an IPv6 address in brackets
    std::string shown;  // as the URL or the setting gives it (in messages)
    int port = 0;
    // What a lookup found ("+host:port:addresses"), and when.
    std::string entry;
    Clock::time_point made{};
    // The address this attempt connected to, handed to libcurl alone.
    std::optional<PeerAddress> winner;
  };

  // Reads the names of `url` through `proxy_setting` (empty: none), once.
  // Throws std::bad_alloc.
  void find(std::string_view url, std::string_view proxy_setting);
  bool found() const noexcept { return found_; }

  Name& name(Which w) noexcept { return w == Which::Proxy ? proxy_ : target_; }
  const Name& name(Which w) const noexcept { return w == Which::Proxy ? proxy_ : target_; }
  bool proxied() const noexcept { return proxied_; }
  // A SOCKS proxy that libcurl hands the target's address: the target's
  // real addresses are handed to libcurl, found before the attempt.
  bool target_addresses_handed() const noexcept {
    return proxy_takes_address_ && (target_.kind == Name::Kind::Lookup || target_.kind == Name::Kind::Local);
  }

  // The entries of this attempt (CURLOPT_RESOLVE), added to `list`; false
  // for want of memory (what was added stays in `list`, to be freed).
  bool hand(curl_slist*& list) const noexcept;

  // Whose name libcurl asks a socket to `a` for: a stand-in address's
  // name, or a name whose addresses hold `a` at its port; none when
  // neither (an address libcurl was not handed by the module).
  std::optional<Which> whose(const PeerAddress& a) const noexcept;

  // The addresses to connect to for `w`, in lookup order: what its lookup
  // found, libcurl's own answer for a local name, the address itself.
  // Throws std::bad_alloc.
  std::vector<PeerAddress> addresses(Which w) const;

  // Whether `w`'s addresses are known and fresh (a lookup less than
  // kLookupCacheSeconds old, from this transfer or the cache), taking the
  // cache's when this transfer has none; always for an address or a local
  // name.
  bool known(Which w) noexcept;

  // A lookup found `entry` at `made` for `w` (and for the other name, when
  // it is the same host and port).
  void looked_up(Which w, std::string entry, Clock::time_point made) noexcept;

  // The stand-in address of `w` (TEST-NET-1: never reached).
  static std::string_view stand_in(Which w) noexcept { return w == Which::Proxy ? "192.0.2.2" : "192.0.2.1"; }

 private:
  Name target_, proxy_;
  bool proxied_ = false;
  bool proxy_takes_address_ = false;
  bool found_ = false;
};

}  // namespace veltrane::core
