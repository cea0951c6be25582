/* malloc that fails on demand on the threads other than one, for a test
 * program started with this file built as a shared object and preloaded:
 * what a call hands to other threads (a library's own threads) meets the
 * failure, while the thread that makes the call does not. After
 * `fail_malloc_elsewhere(n)`, the allocation n (0: the next one) made from
 * then on by any thread but the one that armed it fails, once: the other
 * threads' allocations are counted together, in the order they come.
 * `fail_malloc_elsewhere(-1)` disarms it and tells whether one failed since
 * it was armed. Only malloc itself is replaced (C++'s operator new
 * allocates with it): the other functions of the allocator are glibc's, on
 * the same heap. */
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);

static long countdown = -1;
static int failed;
static __thread int arming __attribute__((tls_model("initial-exec")));

void *malloc(size_t size) {
  if (!arming && __atomic_load_n(&countdown, __ATOMIC_RELAXED) >= 0 &&
      __atomic_fetch_sub(&countdown, 1, __ATOMIC_RELAXED) == 0) {
    __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

int fail_malloc_elsewhere(long n) {
  arming = 1;
  __atomic_store_n(&countdown, -1, __ATOMIC_RELAXED);
  const int was = __atomic_exchange_n(&failed, 0, __ATOMIC_RELAXED);
  if (n >= 0) __atomic_store_n(&countdown, n, __ATOMIC_RELAXED);
  return was;
}
