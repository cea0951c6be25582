/* A library with a C exit handler and a destructor of its own, for a test
 * program that loads it (ctypes) before anything else: as it loads it
 * registers the handler (atexit) and notes the file named by EXIT_MARKER;
 * the handler then appends "handler" to that file and the destructor (run
 * as the process unloads its shared objects at exit) "destructor". */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char marker[4096];

static void note(const char *line) {
  if (marker[0] == '\0') return;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, line, strlen(line)) < 0) {
  }
  close(fd);
}

static void at_exit(void) { note("handler\n"); }

__attribute__((constructor)) static void arm(void) {
  const char *path = getenv("EXIT_MARKER");
  if (path != NULL && strlen(path) < sizeof marker) strcpy(marker, path);
  atexit(at_exit);
}

__attribute__((destructor)) static void unloaded(void) { note("destructor\n"); }
