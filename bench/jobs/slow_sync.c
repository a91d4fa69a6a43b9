// Preloaded into a job's processes: every fsync and fdatasync waits VELMORA_SYNC_DELAY_US
// microseconds (default 4000) before it runs, as on a disk that another program keeps busy.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static long delay_us(void) {
  static long cached = -1;
  if (cached < 0) {
    const char* text = getenv("VELMORA_SYNC_DELAY_US");
    cached = text != NULL ? atol(text) : 4000;
  }
  return cached;
}

static void wait_as_busy(void) {
  struct timespec wait = {delay_us() / 1000000, (delay_us() % 1000000) * 1000};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  wait_as_busy();
  return real(fd);
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  wait_as_busy();
  return real(fd);
}
