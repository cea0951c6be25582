// Name lookups of our own, handed to libcurl as CURLOPT_RESOLVE entries.
//
// libcurl's threaded resolver says only that it could not resolve a host,
// whether the name does not exist or the system refused the lookup a
// descriptor or its thread. Looking names up ourselves tells the two apart
// where it happens: the thread that could not start, the file or socket
// that getaddrinfo could not open. libcurl then gets the addresses as a
// "+host:port:addr,..." entry, which it keeps and drops like an entry of
// its own DNS cache.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::core {

struct LookupResult {
  // 0, or what the system refused the lookup: EMFILE, ENFILE, ENOBUFS,
  // ENOMEM, EAGAIN (a thread).
  int refused = 0;
  // Addresses were found; `entry` holds them.
  bool found = false;
  // For CURLOPT_RESOLVE: "+host:port:addr1,addr2", IPv6 addresses in
  // brackets, in the order getaddrinfo gave them, duplicates dropped.
  std::string entry;
};

// How many successful lookups are kept (the oldest goes first), and for how
// long: as long as libcurl keeps an entry of its own DNS cache.
inline constexpr std::size_t kLookupCacheSize = 256;
inline constexpr int kLookupCacheSeconds = 60;

// The entry of a successful lookup of host:port made less than
// kLookupCacheSeconds ago, with `host` as given here; else nothing (also
// when there is no memory to copy it). Host names compare case-insensitively.
std::optional<std::string> cached_lookup(std::string_view host, int port) noexcept;

// Looks `host` up (getaddrinfo, AF_UNSPEC, SOCK_STREAM, AI_ADDRCONFIG, as
// libcurl does) on a detached thread of its own: a lookup may outlast the
// call that wanted it, as libcurl's does. When the lookup is over, its
// result is cached if it found addresses, room_freed() (room_mark.hpp) is called
// (the descriptors it used are back), then `done(result)` runs on that
// thread; `done` must not throw.
// Returns 0 once the thread is started. Else the errno of the refusal:
// EAGAIN (or the thread library's own error) when the system refused the
// thread, ENOMEM when memory ran out; `done` is then never called and is
// left as it was, for the caller to use.
int start_lookup(std::string host, int port, std::move_only_function<void(LookupResult)>& done) noexcept;

}  // namespace veltrane::core
