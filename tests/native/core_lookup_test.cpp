// Name lookups of our own: what a lookup finds, as the entry libcurl is
// given; what is kept for later calls (found names only, a bounded number,
// whatever the case of the name asked for); and the room it gives back.
// Lookups the system refuses are in solo/core_lookup_refused_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lookup.hpp"
#include "core/room_mark.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

// Looks `host` up and waits for the result; nothing when the lookup could
// not start or did not end in time.
std::optional<LookupResult> look_up(const std::string& host, int port) {
  auto got = std::make_shared<std::promise<LookupResult>>();
  std::future<LookupResult> result = got->get_future();
  std::move_only_function<void(LookupResult)> done = [got](LookupResult r) { got->set_value(std::move(r)); };
  if (start_lookup(host, port, done) != 0) return std::nullopt;
  if (result.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The addresses the system gives for `host`, as an entry lists them: in
// its order, each once, IPv6 in brackets.
std::vector<std::string> system_addresses(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // no flags, as libcurl asks
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN];
    std::string item;
    if (p->ai_family == AF_INET)
      item = ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    else if (p->ai_family == AF_INET6)
      item = "[" + std::string(::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr,
                                           text, sizeof text)) + "]";
    else
      continue;
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  ::freeaddrinfo(list);
  return out;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

TEST(Lookup, LocalhostIsFoundAsAnEntryAndKeptWhateverTheCaseAskedFor) {
  const std::optional<LookupResult> r = look_up("localhost", 41001);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 0);
  ASSERT_TRUE(r->found);
  const std::string head = "+localhost:41001:";
  ASSERT_TRUE(r->entry.starts_with(head)) << r->entry;
  const std::vector<std::string> listed = split(r->entry.substr(head.size()));
  EXPECT_EQ(listed, system_addresses("localhost")) << r->entry;
  EXPECT_NE(std::find(listed.begin(), listed.end(), "127.0.0.1"), listed.end()) << r->entry;

  EXPECT_EQ(cached_lookup("localhost", 41001), r->entry);
  EXPECT_EQ(cached_lookup("LocalHost", 41001), "+LocalHost:41001:" + r->entry.substr(head.size()));
  EXPECT_EQ(cached_lookup("localhost", 41002), std::nullopt);  // another port
  EXPECT_EQ(cached_lookup("localhos", 41001), std::nullopt);
}

TEST(Lookup, ANameThatDoesNotExistIsNotFoundAndNotKept) {
  const std::optional<LookupResult> r = look_up("nonexistent.invalid", 41003);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 0);
  EXPECT_FALSE(r->found);
  EXPECT_EQ(r->entry, "");
  EXPECT_EQ(cached_lookup("nonexistent.invalid", 41003), std::nullopt);
}

// What it read through (the hosts file, a query's socket) is closed again:
// calls waiting for room count it.
TEST(Lookup, ALookupGivesRoomBack) {
  const std::uint64_t before = room_mark();
  ASSERT_TRUE(look_up("localhost", 41004));
  EXPECT_GT(room_mark(), before);
}

// Past its bound the cache drops the entries stored longest ago (older
// ones from other tests first, then this test's first ones).
TEST(Lookup, TheCacheKeepsTheNewestOfABoundedNumber) {
  constexpr int kBase = 42000;
  constexpr int kOver = 8;
  const int n = static_cast<int>(kLookupCacheSize) + kOver;
  for (int i = 0; i < n; ++i) {
    const std::optional<LookupResult> r = look_up("localhost", kBase + i);
    ASSERT_TRUE(r && r->found) << i;
  }
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(cached_lookup("localhost", kBase + i).has_value(), i >= kOver) << i;
}

// libcurl connects to a name with letters outside ASCII by its IDNA form
// (UTS #46, non-transitional where it can): the name looked up, and the one
// its entry must carry for libcurl to match it. ASCII names stay as given.
TEST(Lookup, ANameIsLookedUpInTheFormLibcurlConnectsTo) {
  const struct {
    const char* host;
    const char* ascii;  // nullptr: none
  } cases[] = {
      {"b\xc3\xbc" "cher.test", "xn--bcher-kva.test"},
      {"B\xc3\x9c" "CHER.test", "xn--bcher-kva.test"},
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"Example.COM", "Example.COM"},
      {"xn--bcher-kva.test", "xn--bcher-kva.test"},
      {"bad\xff.test", nullptr},
  };
  for (const auto& c : cases) {
    std::string ascii;
    const bool made = lookup_name(c.host, ascii);
    EXPECT_EQ(made, c.ascii != nullptr) << c.host;
    if (made && c.ascii != nullptr) EXPECT_EQ(ascii, c.ascii) << c.host;
  }
}

// An entry is handed to libcurl for as long as it is kept from its lookup;
// after that, the name is looked up anew.
TEST(Lookup, AnEntryIsGivenForAsLongAsItIsKeptFromItsLookup) {
  ASSERT_TRUE(look_up("localhost", 41010));
  EXPECT_TRUE(cached_lookup("localhost", 41010).has_value());
  advance_lookup_clock(std::chrono::seconds(kLookupCacheSeconds - 1));
  EXPECT_TRUE(cached_lookup("localhost", 41010).has_value());
  advance_lookup_clock(std::chrono::seconds(1));
  EXPECT_EQ(cached_lookup("localhost", 41010), std::nullopt);
}

}  // namespace
}  // namespace veltrane::core
