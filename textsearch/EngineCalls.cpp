#include "textsearch/internal/EngineCalls.h"

#include <dlfcn.h>

#include <string>

namespace FileSystem::engine {

namespace {

template <typename F>
bool find(const std::string& prefix, const char* name, F& out) {
  void* f = ::dlsym(RTLD_DEFAULT, (prefix + name).c_str());
  if (f == nullptr) return false;
  out = reinterpret_cast<F>(f);
  return true;
}

Calls resolve() {
  Calls c{&hs_open_stream, &hs_scan_stream, &hs_reset_stream, &hs_close_stream};
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx512f")) return c;
  const char* prefix =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") ? "avx2_" : "corei7_";
  Calls narrow{};
  if (find(prefix, "hs_open_stream", narrow.openStream) &&
      find(prefix, "hs_scan_stream", narrow.scanStream) &&
      find(prefix, "hs_reset_stream", narrow.resetStream) &&
      find(prefix, "hs_close_stream", narrow.closeStream))
    return narrow;
#endif
  return c;
}

hs_platform_info_t resolvePlatform() {
  hs_platform_info_t p{};
  if (hs_populate_platform(&p) != HS_SUCCESS) return hs_platform_info_t{};
  p.cpu_features &=
      ~static_cast<unsigned long long>(HS_CPU_FEATURES_AVX512 | HS_CPU_FEATURES_AVX512VBMI);
  return p;
}

}  // namespace

const Calls& calls() {
  static const Calls c = resolve();
  return c;
}

const hs_platform_info_t* platform() {
  static const hs_platform_info_t p = resolvePlatform();
  return &p;
}

}  // namespace FileSystem::engine
