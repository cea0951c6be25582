/* SSL_connect that holds a handshake step, for a test program started with
 * this file built as a shared object and preloaded. The first call made on
 * a thread other than the process's main thread waits there, in its step,
 * until the process is at the very end of its exit: an exit handler
 * registered as this object loads (so that it runs after every exit
 * handler registered later, the TLS library's own clean-up among them)
 * lets it go on, and gives it a moment to finish the step. Until then
 * `handshake_held()` says 1. Every other call is the TLS library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef struct ssl_st SSL;

enum { kNone, kHeld, kGoing };
static int state = kNone;
static int step_over;

static void nap(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int SSL_connect(SSL *ssl) {
  /* The library is loaded by then, and into no global scope (Python loads
   * extension modules with RTLD_LOCAL): RTLD_NEXT would not find it. */
  static int (*real)(SSL *);
  if (real == NULL) {
    void *lib = dlopen("libssl.so.3", RTLD_LAZY | RTLD_NOLOAD);
    if (lib != NULL) real = (int (*)(SSL *))dlsym(lib, "SSL_connect");
    if (real == NULL) abort();
  }
  int expected = kNone;
  const int hold = (long)getpid() != (long)syscall(SYS_gettid) &&
                   __atomic_compare_exchange_n(&state, &expected, kHeld, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  if (!hold) return real(ssl);
  while (__atomic_load_n(&state, __ATOMIC_SEQ_CST) == kHeld) nap(1);
  const int r = real(ssl);
  __atomic_store_n(&step_over, 1, __ATOMIC_SEQ_CST);
  return r;
}

int handshake_held(void) { return __atomic_load_n(&state, __ATOMIC_SEQ_CST) == kHeld; }

static void let_go(void) {
  if (__atomic_exchange_n(&state, kGoing, __ATOMIC_SEQ_CST) != kHeld) return;
  /* The step, and what its thread does right after it, while the process
   * still runs. */
  for (int i = 0; i < 2000 && !__atomic_load_n(&step_over, __ATOMIC_SEQ_CST); ++i) nap(1);
  nap(200);
}

__attribute__((constructor)) static void arm(void) { atexit(let_go); }
