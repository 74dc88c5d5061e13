/*
 * Builds a small seccomp filter and binds it to the calling thread. The filter checks the
 * architecture before the call number, because the same number means different calls in different
 * ABIs.
 */
#include "tests/support/RefusedSyscall.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace swarmtest {

namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an architecture with no audit value here; refuseSyscall then returns false before it
// changes the process.
constexpr unsigned kNativeArch = 0;
#endif

}  // namespace

// Jump offsets count instructions to skip. A native architecture skips 1, past the first allow; a
// matching number skips 0 and reaches the errno return, while any other skips 1 to the final
// allow.
bool refuseSyscall(long nr, int err, std::string& why) {
  if (kNativeArch == 0) {
    why = "the seccomp filter knows no architecture of this build";
    return false;
  }
  // A call of another ABI (32-bit on a 64-bit kernel) passes: the filter only looks at
  // the native numbers.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(sizeof program / sizeof program[0]);
  prog.filter = program;
  // Without this flag the kernel demands CAP_SYS_ADMIN to install a filter. It cannot be cleared,
  // so it stays set even when the next step fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
    return false;
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    why = std::string("PR_SET_SECCOMP: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace swarmtest
