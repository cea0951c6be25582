/* socket() that refuses new TCP sockets, for a test program started with
 * this file built as a shared object and preloaded. After
 * `refuse_sockets_after(n)`, the next n TCP sockets (IPv4 or IPv6) are
 * made as usual and every one after them is refused with EMFILE ("Too
 * many open files"), as a full descriptor table would, until
 * `refuse_sockets_after(-1)`; `sockets_refused()` counts the refusals.
 * Other sockets (a pair, a unix one) are always the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

static int left = -1; /* sockets still made before the refusals; -1: none refused */
static int refused;

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (real == NULL) {
    real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (real == NULL) abort();
  }
  if ((domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM) {
    int n = __atomic_load_n(&left, __ATOMIC_SEQ_CST);
    while (n >= 0) {
      if (n == 0) {
        __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
        errno = EMFILE;
        return -1;
      }
      if (__atomic_compare_exchange_n(&left, &n, n - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    }
  }
  return real(domain, type, protocol);
}

void refuse_sockets_after(int n) { __atomic_store_n(&left, n, __ATOMIC_SEQ_CST); }

int sockets_refused(void) { return __atomic_load_n(&refused, __ATOMIC_SEQ_CST); }
