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
static int one_in_fails(void);  /* below */

static __thread long countdown __attribute__((tls_model("initial-exec"))) = -1;
static __thread int failed __attribute__((tls_model("initial-exec")));

void *malloc(size_t size) {
  if (countdown >= 0 && countdown-- == 0) {
    failed = 1;
    errno = ENOMEM;
    return NULL;
  }
  if (one_in_fails()) {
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

/* ---- one in K, on the threads a program does not spare ------------------
 * `fail_malloc_one_in(k, seed)`, from any thread: from then on, about one
 * allocation in k fails on every thread but the process's first and those
 * that called `malloc_spare_thread()` (a program's own threads, whose
 * interpreter is not under test); each such thread draws from a generator
 * of its own, seeded from `seed` and its thread id. `fail_malloc_one_in(0,
 * 0)` disarms it and gives the number of failures made since it was armed. */
#include <sys/syscall.h>
#include <unistd.h>

static long one_in;
static long one_in_failures;
static unsigned long one_in_seed;
static __thread int one_in_spared __attribute__((tls_model("initial-exec"))) = -1;
static __thread unsigned long one_in_state __attribute__((tls_model("initial-exec")));

static int one_in_fails(void) {
  const long k = __atomic_load_n(&one_in, __ATOMIC_RELAXED);
  if (k <= 0) return 0;
  if (one_in_spared < 0) one_in_spared = syscall(SYS_gettid) == getpid();
  if (one_in_spared) return 0;
  if (one_in_state == 0)
    one_in_state = (__atomic_load_n(&one_in_seed, __ATOMIC_RELAXED) ^ ((unsigned long)syscall(SYS_gettid) << 20)) | 1;
  one_in_state ^= one_in_state << 13; /* xorshift64 */
  one_in_state ^= one_in_state >> 7;
  one_in_state ^= one_in_state << 17;
  if (one_in_state % (unsigned long)k != 0) return 0;
  __atomic_add_fetch(&one_in_failures, 1, __ATOMIC_RELAXED);
  return 1;
}

void malloc_spare_thread(void) { one_in_spared = 1; }

long fail_malloc_one_in(long k, unsigned long seed) {
  __atomic_store_n(&one_in, 0, __ATOMIC_RELAXED);
  const long was = __atomic_exchange_n(&one_in_failures, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&one_in_seed, seed, __ATOMIC_RELAXED);
  __atomic_store_n(&one_in, k, __ATOMIC_RELAXED);
  return was;
}
