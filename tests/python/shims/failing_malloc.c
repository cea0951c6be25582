/* malloc that fails on demand, for a test program started with this file
 * built as a shared object and preloaded. Only malloc itself is replaced
 * (C++'s operator new allocates with it): the other functions of the
 * allocator are glibc's, on the same heap.
 *
 * Three ways to arm it:
 * - On a thread that armed it with `fail_malloc_after(n)`, the allocation
 *   n from then on (0: the next one) fails, once. `fail_malloc_after(-1)`
 *   disarms it and tells whether one failed since it was armed.
 * - `fail_malloc_on(role, n)`, from any thread: on every thread of `role`,
 *   the allocation n that thread makes from then on fails, once per thread.
 *   The roles are those of the module's threads, told apart by how they
 *   were started (pthread_create is wrapped to note it):
 *     "exchange"  a thread started by the module whose start argument
 *                 started no other thread (each exchange thread is the one
 *                 thread of its runtime),
 *     "worker"    a thread started by the module with a start argument
 *                 shared with another thread (the worker pool's runtime;
 *                 its first thread counts as an exchange thread until the
 *                 second starts: arm it once the threads run),
 *     "lookup"    a thread started through std::thread (the module's only
 *                 ones: its name lookups),
 *     "main"      the process's first thread.
 *   `fail_malloc_on(NULL, -1)` disarms it and gives the number of failures
 *   made since it was armed; `malloc_counted()` gives the number of
 *   allocations the threads of the armed role made since it was armed.
 * - `fail_malloc_stretch(role, n, m, ms)`: a shortage rather than one
 *   failure. As `fail_malloc_on`, but on each thread of `role` every
 *   allocation from its allocation n on fails: m of them (ms = 0), or all
 *   of them until ms milliseconds after the first of the role's threads
 *   met the first failure (ms > 0). Disarmed as `fail_malloc_on`.
 * - `fail_malloc_one_in(k, seed)`: about one allocation in k, on the threads
 *   a program does not spare (below).
 *
 * An allocation that glibc serves from the block the same thread freed just
 * before (its own cache of freed blocks, taken before any memory is asked
 * for) cannot fail when memory is short: where failures come at random (the
 * one-in-k way, a shortage met at any moment), it is never failed, nor
 * drawn for. The armed ways count and fail every allocation a thread asks
 * for, so that a sweep of N reaches each in turn. `free` is wrapped only to
 * note that block. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void __libc_free(void *p);
static int one_in_fails(void);  /* below */
static int one_in_armed(void);

#define TLS __thread __attribute__((tls_model("initial-exec")))

static TLS long countdown = -1;
static TLS int failed;

/* The size of the chunk this thread freed last, when nothing was allocated
 * on it since and glibc keeps such chunks in the thread's cache; else 0. */
static TLS size_t freed_chunk;
#define CACHED_CHUNK_MAX 1040 /* glibc's largest thread-cached chunk */

static size_t chunk_for(size_t request) {
  const size_t c = (request + sizeof(size_t) + 15) & ~(size_t)15;
  return c < 32 ? 32 : c;
}

void free(void *p) {
  if (p != NULL) {
    const size_t c = malloc_usable_size(p) + sizeof(size_t);
    freed_chunk = c <= CACHED_CHUNK_MAX ? c : 0;
  }
  __libc_free(p);
}

enum kind { OTHER, MAIN, RUNTIME, STD_THREAD };
enum role { NONE, EXCHANGE, WORKER, LOOKUP, FIRST };

/* The threads the module started with one start argument. */
struct started {
  const void *arg;
  int threads;
};
#define STARTS 64
static struct started starts[STARTS];
static pthread_mutex_t starts_lock = PTHREAD_MUTEX_INITIALIZER;

static TLS int kind = -1;  /* -1: not known yet (the first thread, or not started through us) */
static TLS struct started *start;
static TLS long seen_epoch;
static TLS long count;

/* Odd while armed: a new value at each arming, so that each thread counts
 * from the arming it saw first. */
static long epoch;
static int armed_role;
static long armed_n;
static long armed_len = 1;      /* allocations failed per thread from n on */
static long armed_ms;           /* > 0: fail from n on for this long instead */
static long stretch_began_ms;   /* when the first failure of a timed stretch came; 0: not yet */
static long failures;
static long counted;

static enum role role_of_thread(void) {
  if (kind < 0) kind = syscall(SYS_gettid) == getpid() ? MAIN : OTHER;
  switch (kind) {
    case MAIN: return FIRST;
    case STD_THREAD: return LOOKUP;
    case RUNTIME:
      return __atomic_load_n(&start->threads, __ATOMIC_RELAXED) > 1 ? WORKER : EXCHANGE;
    default: return NONE;
  }
}

void *malloc(size_t size) {
  const size_t cached = freed_chunk;
  freed_chunk = 0;
  if (cached != 0 && chunk_for(size) == cached && one_in_armed()) return __libc_malloc(size);
  if (countdown >= 0 && countdown-- == 0) {
    failed = 1;
    errno = ENOMEM;
    return NULL;
  }
  if (one_in_fails()) {
    errno = ENOMEM;
    return NULL;
  }
  const long e = __atomic_load_n(&epoch, __ATOMIC_ACQUIRE);
  if ((e & 1) && (int)role_of_thread() == __atomic_load_n(&armed_role, __ATOMIC_RELAXED)) {
    if (seen_epoch != e) {
      seen_epoch = e;
      count = 0;
    }
    __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
    const long c = count++;
    const long n = __atomic_load_n(&armed_n, __ATOMIC_RELAXED);
    if (c >= n) {
      const long ms = __atomic_load_n(&armed_ms, __ATOMIC_RELAXED);
      int fail;
      if (ms > 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const long now = ts.tv_sec * 1000L + ts.tv_nsec / 1000000L + 1;  /* never 0 */
        long began = 0;
        if (!__atomic_compare_exchange_n(&stretch_began_ms, &began, now, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
          fail = now - began < ms;
        else
          fail = 1;
      } else {
        fail = c - n < __atomic_load_n(&armed_len, __ATOMIC_RELAXED);
      }
      if (fail) {
        __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
        errno = ENOMEM;
        return NULL;
      }
    }
  }
  return __libc_malloc(size);
}

int fail_malloc_after(long n) {
  const int was = failed;
  countdown = n;
  failed = 0;
  return was;
}

long fail_malloc_stretch(const char *role, long n, long m, long ms) {
  static const char *const names[] = {[EXCHANGE] = "exchange", [WORKER] = "worker",
                                      [LOOKUP] = "lookup", [FIRST] = "main"};
  int r = NONE;
  for (int i = EXCHANGE; role != NULL && i <= FIRST; ++i)
    if (strcmp(role, names[i]) == 0) r = i;
  const long was = __atomic_exchange_n(&failures, 0, __ATOMIC_RELAXED);
  /* Disarmed (even) while the role and N change, then armed anew. */
  const long off = (__atomic_load_n(&epoch, __ATOMIC_RELAXED) | 1) + 1;
  __atomic_store_n(&epoch, off, __ATOMIC_RELEASE);
  if (r != NONE && n >= 0) {
    __atomic_store_n(&armed_role, r, __ATOMIC_RELAXED);
    __atomic_store_n(&armed_n, n, __ATOMIC_RELAXED);
    __atomic_store_n(&armed_len, m, __ATOMIC_RELAXED);
    __atomic_store_n(&armed_ms, ms, __ATOMIC_RELAXED);
    __atomic_store_n(&stretch_began_ms, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&failures, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&counted, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&epoch, off + 1, __ATOMIC_RELEASE);
  }
  return was;
}

long fail_malloc_on(const char *role, long n) { return fail_malloc_stretch(role, n, 1, 0); }

long malloc_counted(void) { return __atomic_load_n(&counted, __ATOMIC_RELAXED); }

/* ---- one in K, on the threads a program does not spare ------------------
 * `fail_malloc_one_in(k, seed)`, from any thread: from then on, about one
 * allocation in k fails on every thread but the process's first and those
 * that called `malloc_spare_thread()` (a program's own threads, whose
 * interpreter is not under test; `malloc_spare_thread_set(0)` and `(1)`
 * unspare and spare the calling thread again, around a call); each such thread draws from a generator
 * of its own, seeded from `seed` and its thread id. `fail_malloc_one_in(0,
 * 0)` disarms it and gives the number of failures made since it was armed. */
static long one_in;
static long one_in_failures;
static unsigned long one_in_seed;
static __thread int one_in_spared __attribute__((tls_model("initial-exec"))) = -1;
static __thread unsigned long one_in_state __attribute__((tls_model("initial-exec")));

static int one_in_armed(void) { return __atomic_load_n(&one_in, __ATOMIC_RELAXED) > 0; }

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
/* Spares this thread (1) or no longer (0), from then on. */
void malloc_spare_thread_set(int spared) { one_in_spared = spared; }

long fail_malloc_one_in(long k, unsigned long seed) {
  __atomic_store_n(&one_in, 0, __ATOMIC_RELAXED);
  const long was = __atomic_exchange_n(&one_in_failures, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&one_in_seed, seed, __ATOMIC_RELAXED);
  __atomic_store_n(&one_in, k, __ATOMIC_RELAXED);
  return was;
}

/* ---- how each thread was started ---------------------------------------- */

struct trampoline {
  void *(*fn)(void *);
  void *arg;
  int kind;
  struct started *start;
};

static void *begin(void *p) {
  struct trampoline t = *(struct trampoline *)p;
  __libc_free(p);
  kind = t.kind;
  start = t.start;
  return t.fn(t.arg);
}

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
static create_fn real_create;

/* Looked up as the shim is loaded, so that no thread's armed allocation is
 * spent (or failed) in the lookup. */
__attribute__((constructor)) static void find_real_create(void) {
  real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  Dl_info info;
  int k = OTHER;
  if (dladdr((void *)fn, &info) != 0 && info.dli_fname != NULL) {
    if (strstr(info.dli_fname, "_veltrane") != NULL) k = RUNTIME;
    else if (strstr(info.dli_fname, "libstdc++") != NULL) k = STD_THREAD;
  }
  struct trampoline *t = __libc_malloc(sizeof *t);
  if (t == NULL) return real_create(thread, attr, fn, arg);
  *t = (struct trampoline){fn, arg, k, NULL};
  if (k == RUNTIME) {
    pthread_mutex_lock(&starts_lock);
    for (int i = 0; i < STARTS; ++i) {
      if (starts[i].threads == 0) starts[i].arg = arg;
      if (starts[i].arg == arg) {
        __atomic_add_fetch(&starts[i].threads, 1, __ATOMIC_RELAXED);
        t->start = &starts[i];
        break;
      }
    }
    pthread_mutex_unlock(&starts_lock);
    if (t->start == NULL) t->kind = OTHER;
  }
  const int rc = real_create(thread, attr, begin, t);
  if (rc != 0) {
    if (t->start != NULL) __atomic_sub_fetch(&t->start->threads, 1, __ATOMIC_RELAXED);
    __libc_free(t);
  }
  return rc;
}
