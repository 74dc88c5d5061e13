/*
 * Loads the Hyperscan library at run time and hands out its functions as one table of pointers.
 * The first use of calls() runs load() and keeps the result, so every caller shares one table and
 * a failed load is not tried again. A failure leaves its reason in why; loaded is set only at the
 * end of load(), so it must be tested before the pointers are relied on.
 */
#include "textsearch/internal/EngineCalls.h"

#include <dlfcn.h>

namespace FileSystem::engine {

namespace {

// When the name is absent, out keeps the value it had.
template <typename F>
bool find(void* library, const std::string& name, F& out) {
  void* f = ::dlsym(library, name.c_str());
  if (f == nullptr) return false;
  out = reinterpret_cast<F>(f);
  return true;
}

Calls load() {
  Calls c;
  void* library = nullptr;
  for (const char* name : {"libhs.so.5", "libhs.so"}) {
    library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
  }
  if (library == nullptr) {
    const char* e = ::dlerror();
    c.why = std::string("cannot load the engine of several texts and expressions (libhs.so.5): ") +
            (e != nullptr ? e : "not found");
    return c;
  }
  // Kept loaded for the life of the process.
  const bool all = find(library, "hs_compile_multi", c.compileMulti) &&
                   find(library, "hs_compile_lit_multi", c.compileLitMulti) &&
                   find(library, "hs_free_compile_error", c.freeCompileError) &&
                   find(library, "hs_valid_platform", c.validPlatform) &&
                   find(library, "hs_populate_platform", c.populatePlatform) &&
                   find(library, "hs_alloc_scratch", c.allocScratch) &&
                   find(library, "hs_free_scratch", c.freeScratch) &&
                   find(library, "hs_free_database", c.freeDatabase) &&
                   find(library, "hs_open_stream", c.openStream) &&
                   find(library, "hs_scan_stream", c.scanStream) &&
                   find(library, "hs_reset_stream", c.resetStream) &&
                   find(library, "hs_close_stream", c.closeStream);
  if (!all) {
    c.why = "the engine of several texts and expressions (libhs.so.5) lacks a call it needs";
    return c;
  }
#if defined(__x86_64__)
  // On a processor with AVX-512 the stream calls are taken from a narrower build, such as
  // avx2_hs_scan_stream. The copy replaces c only when all four are found, so they come from the
  // same build.
  if (__builtin_cpu_supports("avx512f")) {
    const std::string prefix =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") ? "avx2_" : "corei7_";
    Calls narrow = c;
    if (find(library, prefix + "hs_open_stream", narrow.openStream) &&
        find(library, prefix + "hs_scan_stream", narrow.scanStream) &&
        find(library, prefix + "hs_reset_stream", narrow.resetStream) &&
        find(library, prefix + "hs_close_stream", narrow.closeStream))
      c = narrow;
  }
#endif
  if (c.populatePlatform(&c.platform) != HS_SUCCESS) c.platform = hs_platform_info_t{};
  // MultiSearch::compile passes this platform on, so databases are built without AVX-512 too, in
  // step with the stream calls above.
  c.platform.cpu_features &=
      ~static_cast<unsigned long long>(HS_CPU_FEATURES_AVX512 | HS_CPU_FEATURES_AVX512VBMI);
  c.loaded = true;
  return c;
}

}  // namespace

const Calls& calls() {
  static const Calls c = load();
  return c;
}

}  // namespace FileSystem::engine
