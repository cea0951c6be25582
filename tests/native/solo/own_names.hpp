// Host names a test executable answers itself.
//
// getaddrinfo and freeaddrinfo are replaced for the whole process, hence
// only in an executable of its own, and included by one of its files
// (they are not inline, so that they are always emitted). A name the
// test's own_addresses() answers gets those addresses, in order, IPv4 or
// IPv6 (none: the name does not exist); every other name goes to the
// system's resolver.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::testing {

// Defined by the test: the addresses (as text) it answers `node` with, or
// nothing for the system to answer it. Called on whichever thread looks
// the name up; it may wait there.
std::optional<std::vector<std::string>> own_addresses(const char* node);

// Marks the lists made here (their canonical name).
inline char g_own_list[] = "own";

// A list of `addresses` on `port`, each entry with its address in one
// block; nothing when memory ran out before the first.
inline addrinfo* own_list(const std::vector<std::string>& addresses, int port) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& text : addresses) {
    auto* e = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6)));
    if (e == nullptr) break;
    auto* storage = reinterpret_cast<sockaddr*>(e + 1);
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      e->ai_family = AF_INET;
      e->ai_addrlen = sizeof(sockaddr_in);
    } else {
      ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      e->ai_family = AF_INET6;
      e->ai_addrlen = sizeof(sockaddr_in6);
    }
    e->ai_socktype = SOCK_STREAM;
    e->ai_protocol = IPPROTO_TCP;
    e->ai_addr = storage;
    e->ai_canonname = g_own_list;
    *tail = e;
    tail = &e->ai_next;
  }
  return head;
}

}  // namespace veltrane::testing

extern "C" [[gnu::visibility("default")]] int getaddrinfo(const char* node, const char* service,
                                                                 const addrinfo* hints, addrinfo** res) {
  if (node != nullptr) {
    if (auto addresses = veltrane::testing::own_addresses(node)) {
      if (addresses->empty()) return EAI_NONAME;
      *res = veltrane::testing::own_list(*addresses, service != nullptr ? std::atoi(service) : 0);
      return *res != nullptr ? 0 : EAI_MEMORY;
    }
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

extern "C" [[gnu::visibility("default")]] void freeaddrinfo(addrinfo* res) noexcept {
  if (res != nullptr && res->ai_canonname == veltrane::testing::g_own_list) {
    while (res != nullptr) {
      addrinfo* next = res->ai_next;
      std::free(res);
      res = next;
    }
    return;
  }
  using Real = void (*)(addrinfo*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "freeaddrinfo"));
  real(res);
}
