#pragma once

// The engine's stream calls as this process makes them. Vectorscan's x86 library holds
// one build of its scanning code per vector width and picks the widest the processor
// runs; its AVX-512 build (5.4.9, Debian's) loses matches (one ending past the 64th
// byte of a scan, for some sets of texts). On such a processor the calls go to its
// AVX2 build (or the SSE4.2 one) when the library exports it, and databases are
// compiled for a processor without AVX-512, which every build accepts. Resolved once;
// any thread.

#include <hs/hs.h>

namespace FileSystem::engine {

struct Calls {
  decltype(&hs_open_stream) openStream;
  decltype(&hs_scan_stream) scanStream;
  decltype(&hs_reset_stream) resetStream;
  decltype(&hs_close_stream) closeStream;
};

const Calls& calls();

// The platform databases are compiled for: this processor without AVX-512.
const hs_platform_info_t* platform();

}  // namespace FileSystem::engine
