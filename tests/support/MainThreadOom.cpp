// A library for LD_PRELOAD that makes one allocation of a program's main thread fail
// with std::bad_alloc, so that a test can reach the program's own out-of-memory path
// without exhausting memory. Two environment variables, read once when the library
// is loaded, choose the allocation:
//   SWARM_OOM_AFTER_THREADS=K  count from the moment the main thread has started K
//                              threads (0: from the start);
//   SWARM_OOM_AT=N             the Nth main-thread allocation counted from then fails
//                              (1 is the first); unset or 0: nothing fails.
// Only that one allocation fails; every later one is served. It replaces the plain and
// the aligned operator new (the array and nothrow forms call them) and counts the
// threads the main thread starts through pthread_create. Allocations of other threads
// are served untouched and not counted. Not for the sanitizer builds, which replace
// the allocator themselves.
//
// The counters are touched by the main thread alone (the thread whose id is the
// process id), so they need no synchronisation.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

long afterThreads = 0;  // the threads the main thread starts before counting begins
long failAt = 0;        // the counted allocation that fails; 0: none
long threadsStarted = 0;
long counted = 0;
// For SWARM_OOM_REPORT: the main thread's allocations since it started its last
// thread, up to its first write to standard output.
long sinceLastThread = 0;
bool wroteOutput = false;
const char* reportPath = nullptr;

long number(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

__attribute__((constructor)) void readSettings() {
  afterThreads = number("SWARM_OOM_AFTER_THREADS");
  failAt = number("SWARM_OOM_AT");
  reportPath = std::getenv("SWARM_OOM_REPORT");
}

// With SWARM_OOM_REPORT=FILE, FILE is written at exit with two numbers: the threads
// the main thread started, and its allocations after the last of them and before its
// first write to standard output.
__attribute__((destructor)) void report() {
  if (reportPath == nullptr) return;
  if (std::FILE* f = std::fopen(reportPath, "w")) {
    std::fprintf(f, "%ld %ld\n", threadsStarted, sinceLastThread);
    std::fclose(f);
  }
}

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Whether the allocation being made is the one to fail. Counts it when it may be.
bool failsNow() {
  if (!onMainThread()) return false;
  if (!wroteOutput) ++sinceLastThread;
  if (failAt <= 0 || threadsStarted < afterThreads || !onMainThread()) return false;
  return ++counted == failAt;
}

}  // namespace

void* operator new(std::size_t size) {
  if (failsNow()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
  if (failsNow()) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded)) return p;
  throw std::bad_alloc();
}

// Exported by hand: the build hides what is not marked.
extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int result = real(thread, attr, start, arg);
  if (result == 0 && onMainThread()) {
    ++threadsStarted;
    sinceLastThread = 0;
  }
  return result;
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf,
                                                                size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  if (fd == STDOUT_FILENO && onMainThread()) wroteOutput = true;
  return real(fd, buf, count);
}
