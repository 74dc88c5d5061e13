#pragma once

// Whether a file system is of a kind that is usually remote (NFS, SMB, CIFS, FUSE,
// Ceph, AFS, 9P), by its type as statfs(2) gives it: each request to it may be a
// round trip, and its file times come from another machine's clock. Header-only, for
// any library of the project.

#include <sys/vfs.h>

namespace FileSystem {

inline bool isRemoteType(unsigned long type) {
  switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
      return true;
    default:
      return false;
  }
}

// The same for the file system of the open descriptor `fd`; false when it cannot tell.
inline bool isRemote(int fd) {
  struct statfs fs {};
  return fd >= 0 && ::fstatfs(fd, &fs) == 0 && isRemoteType(static_cast<unsigned long>(fs.f_type));
}

}  // namespace FileSystem
