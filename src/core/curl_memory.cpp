#include "core/curl_memory.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "json/static_tls.hpp"

namespace veltrane::core {

namespace {
// Per thread, not per process: a failure on another thread says nothing of
// the transfers this one drives.
constinit VELTRANE_STATIC_TLS thread_local std::uint64_t t_failures = 0;

// A request of nothing may come back as null without anything running out.
void* counted(void* p, std::size_t n) noexcept {
  if (p == nullptr && n != 0) count_curl_allocation_failure();
  return p;
}

void* curl_malloc(std::size_t n) { return counted(std::malloc(n), n); }
void curl_free(void* p) { std::free(p); }
void* curl_realloc(void* p, std::size_t n) { return counted(std::realloc(p, n), n); }
void* curl_calloc(std::size_t n, std::size_t size) {
  // A product that overflows is refused by calloc: counted as the failure
  // it is, whatever the wrapped-around size says.
  void* p = std::calloc(n, size);
  if (p == nullptr && n != 0 && size != 0) count_curl_allocation_failure();
  return p;
}
char* curl_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(counted(std::malloc(n), n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}
}  // namespace

void init_curl_with_counted_memory() noexcept {
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc);
}

std::uint64_t curl_allocation_failures() noexcept { return t_failures; }

void count_curl_allocation_failure() noexcept { ++t_failures; }

}  // namespace veltrane::core
