// Allocations that fail on demand, for a test in an executable of its own:
// C++'s (operator new), Asio's handler memory (aligned_alloc) and libcurl's
// (an allocator given to curl_global_init_mem before anything starts
// libcurl), all in malloc's memory, so that a sanitizer sees one allocator
// on both sides. It defines the process's replacements of those functions:
// one file of one executable includes it.
//
// On a thread that armed it (`t_countdown = N`), the allocation N from then
// on fails, whichever of the three makes it, and `t_failed` tells that one
// did; with `t_stretch = M` set too, that allocation and the M - 1 after it
// fail (a shortage, not one failure). libcurl's failures are counted as the
// module's own allocator counts them. `on_thread` arms and reads them on an
// exchange thread.
#pragma once

#include <curl/curl.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>

#include <boost/asio/io_context.hpp>

#include "core/curl_memory.hpp"
#include "core/threads.hpp"

namespace {

// On a thread that armed it: allocations still to go before the one that
// fails (-1: none fails); whether one failed since.
constinit thread_local long t_countdown = -1;
constinit thread_local bool t_failed = false;
constinit thread_local long t_stretch = 1;  // how many fail in a row from there

bool fails_now() noexcept {
  if (t_countdown < 0) return false;
  if (t_countdown > 0) {
    --t_countdown;
    return false;
  }
  t_failed = true;
  if (--t_stretch <= 0) {
    t_countdown = -1;
    t_stretch = 1;
  }
  return true;
}

}  // namespace

void* operator new(std::size_t n) {
  if (fails_now()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (fails_now()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Asio's handler memory.
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  return fails_now() ? nullptr : ::memalign(align, size);
}

namespace {

// libcurl's allocations, counted as the module's own allocator counts them.
bool curl_fails_now() noexcept {
  if (!fails_now()) return false;
  veltrane::core::count_curl_allocation_failure();
  errno = ENOMEM;
  return true;
}
void* test_malloc(std::size_t n) { return curl_fails_now() ? nullptr : std::malloc(n); }
void test_free(void* p) { std::free(p); }
void* test_realloc(void* p, std::size_t n) { return curl_fails_now() ? nullptr : std::realloc(p, n); }
char* test_strdup(const char* s) { return curl_fails_now() ? nullptr : ::strdup(s); }
void* test_calloc(std::size_t n, std::size_t size) { return curl_fails_now() ? nullptr : std::calloc(n, size); }

// Before anything in the process starts libcurl: a test checks it first.
const bool g_allocator_set = curl_global_init_mem(CURL_GLOBAL_DEFAULT, test_malloc, test_free, test_realloc,
                                                  test_strdup, test_calloc) == CURLE_OK;

// Runs `f` on the exchange thread of `ex` and waits for it.
template <class F>
void on_thread(const boost::asio::io_context::executor_type& ex, F f) {
  std::promise<void> done;
  veltrane::core::post_to_exchange(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace
