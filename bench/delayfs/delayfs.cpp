// delayfs: a read-only FUSE pass-through that behaves like a network file system
// for bench/compare and the FUSE tests. Every lookup, getattr, opendir, readdir,
// open and read sleeps a fixed delay (a round trip) before it is served; requests
// are served concurrently by a pool of threads, each with its own clone of the
// /dev/fuse descriptor. Names and attributes are cached by the kernel for 30 s by
// default (an NFS client's attribute cache; --cache-s sets the seconds, 0 turns the
// cache off so that every lookup and getattr reaches this process too), file data
// stays in the page cache between opens, and every listing and open reaches this
// process. Reads and listings of names that hold a chosen fragment fail with EIO;
// reads of names that hold another never return while the layer runs (a hung
// server).
//
// --plain serves the way a plainer network layer does: libfuse's multi-threaded
// loop on its one /dev/fuse descriptor (no clone per thread); every request,
// flushes (one per close), releases, readlink and statfs too, answered only after
// the delay; and, as libfuse does by default, a file's cached data dropped at each
// open, so that every read of a file reaches this process (the kernel sends them as
// background requests, at most max_background at once).
// --max-background N asks the kernel to keep up to N background requests (the
// read-ahead's reads, releases) in flight at once instead of its default of 12,
// with the congestion threshold at three quarters of it. --stats prints, at exit and
// on SIGUSR1 (which then starts the counts again) on standard error, each kind of
// request's count and the most of it in flight at once.
//
//   delayfs [--delay-us N] [--cache-s S] [--fail FRAGMENT] [--stall FRAGMENT] [--threads N]
//           [--plain] [--max-background N] [--stats] SOURCE MOUNTPOINT
//
// Runs in the foreground until it is unmounted (fusermount3 -u MOUNTPOINT) or sent
// SIGTERM/SIGINT, which unmounts. Exit status 0 after a clean unmount, 1 on a bad
// command line, 2 when SOURCE cannot be opened, 3 when libfuse rejects the options,
// 4 when the mount fails (libfuse says why on standard error), 5 when serving fails.

#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once in main before the file system starts; read-only afterwards, so the
// serving threads share it without locks.
struct Settings {
  int sourceFd = -1;           // the source directory, the base of every *at call
  long delayUs = 200;          // the sleep of every delayed request
  std::string fail;            // names holding this fragment fail reads and listings
  std::string stall;           // reads of names holding this fragment do not return
  unsigned threads = 64;       // the most requests served at once
  double cacheSeconds = 30;    // how long the kernel keeps names and attributes
  bool plain = false;          // one descriptor, every request delayed, no data kept
  unsigned maxBackground = 0;  // the kernel's background limit; 0 keeps its default
  bool stats = false;          // count requests, printed at exit and on SIGUSR1
};
Settings settings;

// The kinds of request counted for --stats.
enum Kind {
  kGetattr,
  kReadlink,
  kOpendir,
  kReaddir,
  kReleasedir,
  kOpen,
  kRead,
  kFlush,
  kRelease,
  kStatfs,
  kKinds
};
const char* const kKindNames[kKinds] = {"getattr", "readlink", "opendir", "readdir", "releasedir",
                                        "open",    "read",     "flush",   "release", "statfs"};

// Counts of requests being served and served, per kind and in all; shared by the
// serving threads through relaxed atomics (only the counts matter, not their order).
struct Counter {
  std::atomic<long> served{0};
  std::atomic<long> now{0};
  std::atomic<long> most{0};

  void enter() {
    served.fetch_add(1, std::memory_order_relaxed);
    const long n = now.fetch_add(1, std::memory_order_relaxed) + 1;
    long seen = most.load(std::memory_order_relaxed);
    while (n > seen && !most.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  void leave() { now.fetch_sub(1, std::memory_order_relaxed); }
  // Starts the counts again from the requests being served now.
  void restart() {
    served.store(0, std::memory_order_relaxed);
    most.store(now.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
};
Counter counters[kKinds];
Counter everyRequest;

// Counts one request of a kind for as long as it lives, when --stats asks for it.
class Served {
 public:
  explicit Served(Kind kind) : kind_(kind) {
    if (!settings.stats) return;
    counters[kind_].enter();
    everyRequest.enter();
  }
  ~Served() {
    if (!settings.stats) return;
    counters[kind_].leave();
    everyRequest.leave();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

 private:
  Kind kind_;
};

void printStats() {
  std::fprintf(stderr, "delayfs: request served most-in-flight\n");
  for (int k = 0; k < kKinds; ++k)
    if (counters[k].served.load() > 0)
      std::fprintf(stderr, "delayfs: %s %ld %ld\n", kKindNames[k], counters[k].served.load(),
                   counters[k].most.load());
  std::fprintf(stderr, "delayfs: all %ld %ld\n", everyRequest.served.load(),
               everyRequest.most.load());
  std::fflush(stderr);
}

// With --stats, SIGUSR1 prints the counts so far and starts them again: one thread,
// detached, takes the signal, which every other thread blocks (the serving threads
// inherit the mask from main). Counts may be taken while requests are served.
void statsOnSignal() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0) return;
  std::thread([usr1] {
    for (;;) {
      int got = 0;
      if (sigwait(&usr1, &got) != 0) return;
      printStats();
      for (Counter& c : counters) c.restart();
      everyRequest.restart();
    }
  }).detach();
}

void sleepTheDelay() {
  if (settings.delayUs <= 0) return;
  timespec left{settings.delayUs / 1000000, (settings.delayUs % 1000000) * 1000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The round trip of a request that every mode delays.
void roundTrip() { sleepTheDelay(); }

// The round trip of a request that only the plain mode delays: the default mode
// answers flushes, releases, readlink and statfs at once.
void plainRoundTrip() {
  if (settings.plain) sleepTheDelay();
}

// The path relative to the source directory: "." for the root.
const char* relative(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? "." : path;
}

// Whether the last component of `path` holds `fragment` (never for an empty one).
bool named(const char* path, const std::string& fragment) {
  if (fragment.empty() || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  return std::strstr(name, fragment.c_str()) != nullptr;
}

bool failing(const char* path) { return named(path, settings.fail); }

// A request that does not return until the layer ends (its session exits when it is
// unmounted): what a hung server does to its clients.
void stallUntilTheEnd() {
  fuse_session* se = fuse_get_session(fuse_get_context()->fuse);
  const timespec slice{0, 20 * 1000 * 1000};
  while (!fuse_session_exited(se)) ::nanosleep(&slice, nullptr);
}

// An open directory of the source, owned by its FUSE file handle. The kernel sends
// one READDIR at a time per handle; the lock still orders them for the threads
// that serve them, and keeps thread sanitizer builds quiet.
struct Listing {
  std::mutex lock;
  DIR* dir = nullptr;
  off_t offset = 0;                  // the position `pending` was read at
  struct dirent* pending = nullptr;  // read but not yet handed to the kernel
};

Listing* listingOf(fuse_file_info* fi) { return reinterpret_cast<Listing*>(fi->fh); }

void* onInit(fuse_conn_info* conn, fuse_config* cfg) {
  if (settings.maxBackground > 0) {
    conn->max_background = settings.maxBackground;
    conn->congestion_threshold = std::max(1u, settings.maxBackground * 3 / 4);
  }
  cfg->entry_timeout = settings.cacheSeconds;
  cfg->attr_timeout = settings.cacheSeconds;
  cfg->negative_timeout = settings.cacheSeconds;
  cfg->use_ino = 1;
  cfg->kernel_cache = 0;  // keep_cache is set per open instead
  cfg->direct_io = 0;
  return nullptr;
}

// Serves both lookups (fi is null) and getattr requests.
int onGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const Served counted(kGetattr);
  roundTrip();
  const int r = fi != nullptr
                    ? ::fstat(static_cast<int>(fi->fh), st)
                    : ::fstatat(settings.sourceFd, relative(path), st, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int onReadlink(const char* path, char* buf, size_t size) {
  const Served counted(kReadlink);
  plainRoundTrip();
  if (size == 0) return -EINVAL;
  const ssize_t n = ::readlinkat(settings.sourceFd, relative(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int onOpendir(const char* path, fuse_file_info* fi) {
  const Served counted(kOpendir);
  roundTrip();
  const int fd = ::openat(settings.sourceFd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  Listing* l = new Listing();
  l->dir = dir;
  fi->fh = reinterpret_cast<uint64_t>(l);
  fi->cache_readdir = 0;  // every listing reaches us
  return 0;
}

// Hands the kernel as many entries from `offset` on as fit in one reply; each
// entry carries the offset of the one after it.
int onReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags) {
  const Served counted(kReaddir);
  roundTrip();
  if (failing(path)) return -EIO;
  Listing* l = listingOf(fi);
  const std::lock_guard<std::mutex> hold(l->lock);
  if (offset != l->offset) {
    ::seekdir(l->dir, offset);
    l->pending = nullptr;
    l->offset = offset;
  }
  for (;;) {
    if (l->pending == nullptr) {
      errno = 0;
      l->pending = ::readdir(l->dir);
      if (l->pending == nullptr) return errno == 0 ? 0 : -errno;
    }
    const off_t next = ::telldir(l->dir);
    struct stat st {};
    st.st_ino = l->pending->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(l->pending->d_type));
    if (filler(buf, l->pending->d_name, &st, next, static_cast<fuse_fill_dir_flags>(0)) != 0)
      return 0;  // the reply is full; `pending` goes first in the next one
    l->pending = nullptr;
    l->offset = next;
  }
}

int onReleasedir(const char*, fuse_file_info* fi) {
  const Served counted(kReleasedir);
  plainRoundTrip();
  Listing* l = listingOf(fi);
  ::closedir(l->dir);
  delete l;
  return 0;
}

int onOpen(const char* path, fuse_file_info* fi) {
  const Served counted(kOpen);
  roundTrip();
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd =
      ::openat(settings.sourceFd, relative(path), O_RDONLY | O_CLOEXEC | (fi->flags & O_NOFOLLOW));
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = settings.plain ? 0 : 1;
  return 0;
}

int onRead(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const Served counted(kRead);
  roundTrip();
  if (failing(path)) return -EIO;
  if (named(path, settings.stall)) {
    stallUntilTheEnd();
    return -EIO;
  }
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n >= 0 ? static_cast<int>(n) : -errno;
}

// Every close of a file is a flush, answered before close() returns; the data is
// read-only, so there is nothing to write back.
int onFlush(const char*, fuse_file_info*) {
  const Served counted(kFlush);
  plainRoundTrip();
  return 0;
}

int onRelease(const char*, fuse_file_info* fi) {
  const Served counted(kRelease);
  plainRoundTrip();
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int onStatfs(const char*, struct statvfs* st) {
  const Served counted(kStatfs);
  plainRoundTrip();
  return ::fstatvfs(settings.sourceFd, st) == 0 ? 0 : -errno;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "delayfs: %s\n"
               "usage: delayfs [--delay-us N] [--cache-s S] [--fail FRAGMENT] [--stall FRAGMENT] "
               "[--threads N] [--plain] [--max-background N] [--stats] SOURCE MOUNTPOINT\n",
               why);
  std::exit(1);
}

long number(const char* option, const char* text, long min) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min)
    usage(
        (std::string(option) + " needs a whole number of at least " + std::to_string(min)).c_str());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--delay-us" && hasValue) {
      settings.delayUs = number("--delay-us", argv[++i], 0);
    } else if (a == "--cache-s" && hasValue) {
      settings.cacheSeconds = static_cast<double>(number("--cache-s", argv[++i], 0));
    } else if (a == "--fail" && hasValue) {
      settings.fail = argv[++i];
    } else if (a == "--stall" && hasValue) {
      settings.stall = argv[++i];
    } else if (a == "--threads" && hasValue) {
      settings.threads = static_cast<unsigned>(number("--threads", argv[++i], 1));
    } else if (a == "--plain") {
      settings.plain = true;
    } else if (a == "--max-background" && hasValue) {
      settings.maxBackground = static_cast<unsigned>(number("--max-background", argv[++i], 1));
    } else if (a == "--stats") {
      settings.stats = true;
    } else if (a.rfind("-", 0) == 0) {
      usage(("unknown option or missing value: " + a).c_str());
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 2) usage("give the source directory and the mount point");

  settings.sourceFd = ::open(places[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (settings.sourceFd < 0) {
    std::fprintf(stderr, "delayfs: cannot open %s: %s\n", places[0].c_str(), std::strerror(errno));
    return 2;
  }

  if (settings.stats) statsOnSignal();

  fuse_operations ops{};
  ops.init = onInit;
  ops.getattr = onGetattr;
  ops.readlink = onReadlink;
  ops.opendir = onOpendir;
  ops.readdir = onReaddir;
  ops.releasedir = onReleasedir;
  ops.open = onOpen;
  ops.read = onRead;
  ops.flush = onFlush;
  ops.release = onRelease;
  ops.statfs = onStatfs;

  const std::string mountPoint = places[1];
  std::vector<std::string> words{argv[0], "-o",
                                 "ro,default_permissions,fsname=delayfs,subtype=delayfs"};
  std::vector<char*> fuseArgv;
  for (std::string& w : words) fuseArgv.push_back(w.data());
  fuseArgv.push_back(nullptr);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(words.size()), fuseArgv.data());

  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 3;
  int status = 4;
  if (fuse_mount(fs, mountPoint.c_str()) == 0) {
    fuse_session* session = fuse_get_session(fs);
    if (fuse_set_signal_handlers(session) == 0) {
      fuse_loop_config* loop = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(loop, settings.plain ? 0 : 1);
      fuse_loop_cfg_set_max_threads(loop, settings.threads);
      fuse_loop_cfg_set_idle_threads(loop, settings.threads);
      status = fuse_loop_mt(fs, loop) == 0 ? 0 : 5;
      fuse_loop_cfg_destroy(loop);
      fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fs);
  }
  fuse_destroy(fs);
  fuse_opt_free_args(&args);
  if (settings.stats) printStats();
  return status;
}
