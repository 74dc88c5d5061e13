#pragma once

// How the directory stream sorts one raw entry. Internal; not installed. Safe to
// call from any thread.

namespace FileSystem::internal {

enum class EntryKind {
  file,       // a regular file
  directory,  // a subdirectory other than "." and ".."
  skipped,    // anything else, or an entry gone before it could be classified
};

// Sorts the entry `name` of the directory open at `dirFd` by the type the stream
// reported (a DT_ value). For DT_UNKNOWN, which some file systems report for every
// entry, the entry is looked up without following a symbolic link.
EntryKind classifyEntry(int dirFd, const char* name, unsigned char type);

}  // namespace FileSystem::internal
