// Name lookups of our own, handed to libcurl as CURLOPT_RESOLVE entries.
//
// libcurl's threaded resolver says only that it could not resolve a host,
// whether the name does not exist or the system refused the lookup a
// descriptor or its thread. Looking names up ourselves tells the two apart
// where it happens: the thread that could not start, the file or socket
// that getaddrinfo could not open. libcurl then gets the addresses as a
// "+host:port:addr,..." entry before each attempt, or a "-host:port" entry
// once they are older than kLookupCacheSeconds, which drops what libcurl's
// own cache holds of them, so that libcurl asks again and the module looks
// the name up anew.
//
// Lookups run on a bounded pool of threads (kLookupThreads), started as
// lookups come and ended once idle; at most one lookup of a name and port
// is in flight, and every call that needs it waits on that one. A name
// server that never answers thus holds at most kLookupThreads threads and
// their sockets, however many calls ask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // When they were found, on the clock that ages cached lookups
  // (lookup_fresh).
  std::chrono::steady_clock::time_point made{};
};

// How many successful lookups are kept (the oldest goes first), and for how
// long from the lookup: as long as libcurl keeps an entry of its own DNS
// cache.
inline constexpr std::size_t kLookupCacheSize = 256;
inline constexpr int kLookupCacheSeconds = 60;
// The most lookup threads at once, and how long one waits idle for the
// next lookup before it ends.
inline constexpr std::size_t kLookupThreads = 16;
inline constexpr int kLookupIdleSeconds = 10;

// The name libcurl connects to for `host`: `host` itself when it is ASCII,
// else its IDNA ASCII form ("bücher.test" is "xn--bcher-kva.test"), made as
// libcurl makes it (libidn2: UTS #46 non-transitional, then transitional).
// False when it has none; libcurl then refuses the URL itself. Throws
// std::bad_alloc.
bool lookup_name(std::string_view host, std::string& ascii);

// The entry of a successful lookup of host:port made less than
// kLookupCacheSeconds ago, with `host` as given here, and when it was made
// in `*made` if given; else nothing (also when there is no memory to copy
// it). Host names compare case-insensitively.
std::optional<std::string> cached_lookup(std::string_view host, int port,
                                         std::chrono::steady_clock::time_point* made = nullptr) noexcept;

// Whether addresses found at `made` (LookupResult::made) may still serve a
// new connection: less than kLookupCacheSeconds ago.
bool lookup_fresh(std::chrono::steady_clock::time_point made) noexcept;

// A call's wait for a lookup (start_lookup); 0 is none.
using LookupWait = std::uint64_t;

// Looks `host` (an ASCII name, see lookup_name) up as libcurl would
// (getaddrinfo, SOCK_STREAM, AF_UNSPEC, or AF_INET where no IPv6 socket can
// be made; no flags), on a thread of the lookup pool; or joins the lookup
// of the same name and port already in flight. When the lookup is over, its
// result is cached if it found addresses, room_freed() (room_mark.hpp) is called
// (the descriptors it used are back), then `done(result)` runs on that
// thread, unless the wait was left first (leave_lookup); `done` must not
// throw.
// Returns 0 once the call waits, its wait in `*wait` if given. Else the
// errno of the refusal: EAGAIN (or the thread library's own error) when no
// lookup thread runs and the system refused one, ENOMEM when memory ran
// out; `done` is then never called and is left as it was, for the caller to
// use. A thread refused while another runs fails nothing yet: the lookup
// waits for a running thread, and the refusal is kept with it (leave_lookup).
int start_lookup(std::string host, int port, std::move_only_function<void(LookupResult)>& done,
                 LookupWait* wait = nullptr) noexcept;

// The call waiting in `wait` no longer waits (it ended): its `done` is
// destroyed without being called, and a lookup that no call waits for any
// more is dropped if it has not begun. False when `done` was already taken
// to be called (it then runs, or ran).
// `*refused`, if given, is why the lookup had not begun: the errno of a
// lookup thread the system refused (EAGAIN, or ENOMEM), which would have
// begun it, when one was; else 0 (it had begun, or waited only behind the
// pool's bound).
bool leave_lookup(LookupWait wait, int* refused = nullptr) noexcept;

// For tests: moves the clock that ages cached lookups forward.
void advance_lookup_clock(std::chrono::seconds by) noexcept;

}  // namespace veltrane::core
