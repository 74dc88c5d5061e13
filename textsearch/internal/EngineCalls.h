#pragma once

// The expression engine (Vectorscan's libhs) as this process calls it: loaded with
// dlopen on the first search that needs it, so that a search for one fixed text never
// pays for loading it, and every call made through the table below.
//
// Vectorscan's x86 library holds one build of its scanning code per vector width and
// picks the widest the processor runs; its AVX-512 build (5.4.9, Debian's) loses
// matches (one ending past the 64th byte of a scan, for some sets of texts). On such
// a processor the stream calls go to its AVX2 build (or the SSE4.2 one) where the
// library exports it, and databases are compiled for a processor without AVX-512,
// which every build accepts. Loaded and resolved once; any thread.

#include <hs/hs.h>

#include <string>

namespace FileSystem::engine {

struct Calls {
  bool loaded = false;
  std::string why;  // when not loaded: one line
  decltype(&hs_compile_multi) compileMulti = nullptr;
  decltype(&hs_compile_lit_multi) compileLitMulti = nullptr;
  decltype(&hs_free_compile_error) freeCompileError = nullptr;
  decltype(&hs_valid_platform) validPlatform = nullptr;
  decltype(&hs_populate_platform) populatePlatform = nullptr;
  decltype(&hs_alloc_scratch) allocScratch = nullptr;
  decltype(&hs_free_scratch) freeScratch = nullptr;
  decltype(&hs_free_database) freeDatabase = nullptr;
  decltype(&hs_open_stream) openStream = nullptr;
  decltype(&hs_scan_stream) scanStream = nullptr;
  decltype(&hs_reset_stream) resetStream = nullptr;
  decltype(&hs_close_stream) closeStream = nullptr;
  hs_platform_info_t platform{};  // what databases are compiled for
};

// The engine, loaded on the first call.
const Calls& calls();

}  // namespace FileSystem::engine
