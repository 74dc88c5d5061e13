// The loop choice of the SSE2-only search: linked beside the search's objects, it
// replaces the search's own choice, so that tests and fuzzers run the 16-byte loop on
// a CPU that has AVX2 too.

#include "textsearch/internal/BlockSearchLoops.h"

namespace FileSystem::internal {

FilterLoop chosenLoop() { return sse2Loop(); }
FilterLoop chosenFoldedLoop() { return sse2FoldedLoop(); }

}  // namespace FileSystem::internal
