#pragma once

// The entries that say why a search ended early: error entries of the kinds
// walkStopped and searchStopped, whose text begins "the walk stopped: " or "the search
// stopped: ". Plain functions, any thread.

#include "executive/Results.h"

namespace StopNote {

// Whether `e` says that the walk or the search stopped before its end.
bool saysWhyStopped(const Results::Entry& e);

// The entry that says the search stopped for want of memory.
Results::Entry outOfMemory();

}  // namespace StopNote
