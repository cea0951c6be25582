/* malloc that fails on demand, for a test program started with this file
 * built as a shared object and preloaded. On a thread that armed it with
 * `fail_malloc_after(n)`, the allocation n from then on (0: the next one)
 * fails, once; every other allocation is glibc's. `fail_malloc_after(-1)`
 * disarms it and tells whether one failed since it was armed. Only malloc
 * itself is replaced (C++'s operator new allocates with it): the other
 * functions of the allocator are glibc's, on the same heap. */
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);

static __thread long countdown __attribute__((tls_model("initial-exec"))) = -1;
static __thread int failed __attribute__((tls_model("initial-exec")));

void *malloc(size_t size) {
  if (countdown >= 0 && countdown-- == 0) {
    failed = 1;
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

int fail_malloc_after(long n) {
  const int was = failed;
  countdown = n;
  failed = 0;
  return was;
}
