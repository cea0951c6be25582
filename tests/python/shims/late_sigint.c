/* A SIGINT that lands on the main thread after the event loop last looked
   at the interpreter's signal flags and just before it goes to sleep: once
   armed (late_sigint_arm(), from the program), the main thread's next
   epoll_wait that may sleep first sends the process SIGINT to that thread
   itself, so that the interpreter's C handler has run and set its flags by
   the time the wait begins. Said once, at the end: how many were sent. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

static int armed, sent;

void late_sigint_arm(void) { __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST); }

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  static int (*real)(int, struct epoll_event*, int, int);
  if (real == NULL) real = (int (*)(int, struct epoll_event*, int, int))dlsym(RTLD_NEXT, "epoll_wait");
  if (timeout != 0 && syscall(SYS_gettid) == getpid() && __atomic_exchange_n(&armed, 0, __ATOMIC_SEQ_CST)) {
    __atomic_add_fetch(&sent, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_tgkill, getpid(), getpid(), SIGINT);
  }
  return real(epfd, events, maxevents, timeout);
}

__attribute__((destructor)) static void report(void) {
  dprintf(2, "late SIGINTs sent: %d\n", __atomic_load_n(&sent, __ATOMIC_SEQ_CST));
}
