#pragma once

// The entries that say why a search ended early. The walk and the searchers save
// them as error entries without a path whose text begins "the walk stopped: " or
// "the search stopped: "; the program reads them back by that beginning. Plain
// functions, any thread.

#include "executive/Results.h"

namespace StopNote {

// Whether `e` says that the walk or the search stopped before its end.
bool saysWhyStopped(const Results::Entry& e);

// The entry that says the search stopped for want of memory.
Results::Entry outOfMemory();

}  // namespace StopNote
