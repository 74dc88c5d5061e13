#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/Export.h"

// Lets threads that would otherwise sleep list directories ahead of an ordered walk
// (a Sifter given one with setReadAhead). The walking thread still commits every
// directory's results itself, in exactly the order of a walk on one thread; helpers
// only open and list the directories the walk has discovered, match the names and
// build the paths. They take the earliest such directory of the walk's pre-order
// first, and stay at most kWindow directories, or kWindowBytes of matched paths and
// of the names of the subdirectories found, ahead of the walk (directories the walk
// has entered and only holds until their subtree is done do not count).
//
// Owned by whoever runs the walks and the helpers (the Conveyor). One walk at a time
// uses it; a walk that starts while another one uses it walks alone. helpOnce() may
// be called from any number of threads at once, at any time, also while no walk
// runs. The client is borrowed and must outlive every walk that uses this object.
class SWARM_EXPORT ReadAhead {
 public:
  // Where a walk with helpers delivers its results, and how it calls for helpers.
  class Client {
   public:
    // Takes one directory's paths, in walk order, and leaves `paths` empty. Called
    // on the walking thread only.
    virtual void saveBatch(std::vector<std::string>& paths) = 0;
    // Asks one thread that sleeps waiting on the client, if there is one, to come
    // and call helpOnce(). Called from any thread; cheap when nobody sleeps.
    virtual void wakeHelper() = 0;
    // The walk position (see IFeed) that the next path given to saveBatch
    // will be handed out with. Called on the walking thread only.
    virtual std::uint64_t nextPosition() = 0;

   protected:
    ~Client() = default;
  };

  // Directories listed ahead of the walk, at most; and the bytes of their matches'
  // paths and of their subdirectories' names past which no further directory is
  // taken. Helpers list from their own subtrees first, so a few large listings far
  // ahead can fill the window; while it is full the walk lists its next directories
  // itself, one by one. The byte window leaves room for such listings besides the ones
  // the walk reaches next, on a tree of the size of /usr.
  static constexpr int kWindow = 4096;
  static constexpr size_t kWindowBytes = 1024 * 1024;

  explicit ReadAhead(Client* client);
  // With other bounds than kWindow and kWindowBytes (for tests).
  ReadAhead(Client* client, int window, size_t windowBytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Lists one directory for the running walk when one waits to be listed and the
  // window has room; whether it did. Returns false at once otherwise.
  bool helpOnce();
  // Changes the byte window (kWindowBytes at first), for the running walk too: a
  // caller that finds the tree latency-bound lets the helpers list further ahead.
  // Any thread.
  void setWindowBytes(size_t bytes);

  // The helpers' side: which walk they may help (sifter/internal/Board.h, not
  // installed, where the walk finds a ReadAhead's board).
  class Board;

 private:
  std::unique_ptr<Board> board_;
};
