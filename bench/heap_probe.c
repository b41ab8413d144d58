// A probe preloaded into the agent by bench/file_soak: once a second it appends the allocator's
// figures to the file named by VIMO_HEAP_PROBE (milliseconds since start, bytes in use, bytes the
// allocator holds from the system, of them mapped one by one, bytes free inside the arenas). Under
// the sanitizers the figures are the sanitizer allocator's. Requests come as files beside it:
// "<file>.trim" calls malloc_trim(0) once, "<file>.leaks" runs a leak check now (sanitizer build),
// "<file>.info" writes malloc_info's XML to "<file>.xml". The probe's thread never allocates except
// for malloc_info, so it owns no arena until then. The agent's children inherit neither variable.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char probe_path[4096];
static int probe_fd = -1;
static size_t (*san_allocated)(void);
static size_t (*san_heap)(void);
static size_t (*san_free)(void);
static int (*lsan_check)(void);

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static int take_request(const char* suffix) {
  char name[4200];
  snprintf(name, sizeof name, "%s%s", probe_path, suffix);
  return unlink(name) == 0;
}

static void write_line(const char* text) {
  const size_t n = strlen(text);
  if (write(probe_fd, text, n) != (ssize_t)n) return;
}

static void* probe_thread(void* arg) {
  (void)arg;
  const long start = now_ms();
  char line[256];
  for (;;) {
    if (take_request(".trim")) {
      const int released = malloc_trim(0);
      snprintf(line, sizeof line, "%ld trim %d\n", now_ms() - start, released);
      write_line(line);
    }
    if (take_request(".leaks") && lsan_check != NULL) {
      const int leaks = lsan_check();
      snprintf(line, sizeof line, "%ld leaks %d\n", now_ms() - start, leaks);
      write_line(line);
    }
    if (take_request(".info")) {
      char name[4200];
      snprintf(name, sizeof name, "%s.xml", probe_path);
      FILE* out = fopen(name, "w");
      if (out != NULL) {
        malloc_info(0, out);
        fclose(out);
      }
      snprintf(line, sizeof line, "%ld info\n", now_ms() - start);
      write_line(line);
    }
    size_t live, held, mapped, spare;
    if (san_allocated != NULL) {
      live = san_allocated();
      held = san_heap != NULL ? san_heap() : 0;
      mapped = 0;
      spare = san_free != NULL ? san_free() : 0;
    } else {
      const struct mallinfo2 m = mallinfo2();
      live = m.uordblks + m.hblkhd;
      held = m.arena + m.hblkhd;
      mapped = m.hblkhd;
      spare = m.fordblks;
    }
    snprintf(line, sizeof line, "%ld heap %zu %zu %zu %zu\n", now_ms() - start, live, held, mapped, spare);
    write_line(line);
    sleep(1);
  }
  return NULL;
}

__attribute__((constructor)) static void start_probe(void) {
  const char* path = getenv("VIMO_HEAP_PROBE");
  if (path == NULL || *path == '\0' || strlen(path) >= sizeof probe_path) return;
  strcpy(probe_path, path);
  unsetenv("VIMO_HEAP_PROBE");
  unsetenv("LD_PRELOAD");
  probe_fd = open(probe_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (probe_fd < 0) return;
  san_allocated = (size_t(*)(void))dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes");
  san_heap = (size_t(*)(void))dlsym(RTLD_DEFAULT, "__sanitizer_get_heap_size");
  san_free = (size_t(*)(void))dlsym(RTLD_DEFAULT, "__sanitizer_get_free_bytes");
  lsan_check = (int (*)(void))dlsym(RTLD_DEFAULT, "__lsan_do_recoverable_leak_check");
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_create(&thread, &attr, probe_thread, NULL);
  pthread_attr_destroy(&attr);
}
