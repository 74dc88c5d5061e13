// The loop choice of the generic-only filter builder: linked beside the index's
// objects, it replaces the index's own choice, so that tests run the generic loop on a
// processor that has the wider ones too.

#include "index/TrigramLoops.h"

namespace swarmindex::internal {

TrigramLoop chosenTrigramLoop() { return genericTrigramLoop(); }

}  // namespace swarmindex::internal
