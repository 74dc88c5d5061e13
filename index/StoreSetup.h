#pragma once

// Opening a store for one search: its shard files made or opened and checked, the
// records' format, the clock offset the records were made under, and the root noted
// for the store commands. Called by Index::open on the owner's thread, before the
// writers start and before the filter or the recorder exist; a failure leaves `why`
// set to the one line the search prints. Internal to the index; not installed.

#include <string>

namespace swarmindex {

struct IndexState;

// Opens every shard of the store `name` in the index's checked folder (a new store's
// files made at once, one thread each), empties a store of another records' format,
// and checks that what SQLite holds open is the files checked. False with `why` set
// when the store cannot be used; a damaged one is removed and said so.
bool openStore(IndexState& s, const std::string& name, std::string& why);

// The largest offset of the wall clock from the boot clock of the runs that recorded
// what the store holds, kept in the first shard: a store whose runs had a later
// offset than the one now is emptied (see the head of Index.cpp), and the offset now
// starts it again. Raised before any record of this run, so that a run stopped on the
// way still counts; `recordable` false when another run holds the store for longer
// than the wait (this run then records nothing). False with `why` set when the store
// cannot be used.
bool startClock(IndexState& s, bool& recordable, std::string& why);

// Records the root in a store that has none yet, as its first run begins, so that
// --index-info can name the tree of a store whose first run never finished and
// --index-drop can find it. Without it (it cannot be written) the store's line names
// its file instead.
void noteRoot(IndexState& s);

// Whether no shard holds a record (or one cannot be asked): a first search.
bool holdsNoRecord(IndexState& s);

}  // namespace swarmindex
