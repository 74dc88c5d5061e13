#pragma once

// Opens files ahead of the consumers of a Conveyor, on a pool of helper threads that
// block in the opens, so that many opens are in flight on a file system where each
// one is a round trip. Internal to the Conveyor; not installed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/Descriptors.h"
#include "filesystem/OpenedFile.h"

// The walk submits the paths it queues, each with its walk position; helper threads
// open them in position order, at most `depth` at a time in flight or opened and not
// yet taken, so that the opens run at most `depth` files ahead of the consumers. A
// consumer that took the path at a position takes its descriptor with take(): the
// file opened, a failed open (nothing: the consumer opens it itself, and sees what
// the synchronous path gives), or, for an open under way, a wait for it.
//
// Descriptors: every open is a FileSystem::CountedFd, counted by the descriptor gate.
// Opens ahead give way to those that are needed now: at most `depth` descriptors
// ahead, `depth` capped by a share of the process's descriptor limit, an open that
// finds the process out of descriptors fails at once (the consumer then opens the
// file itself, waiting as it would have), and no new open ahead starts while some
// thread waits at the gate for a descriptor.
//
// Each helper starts the next while requests outnumber the idle ones, up to `depth`
// helpers; a helper whose start of another fails (no thread can start: a pids limit,
// RLIMIT_NPROC) starts none for the rest of its life and opens instead.
//
// Helpers are detached: one that is stuck in an open that never returns keeps
// nothing from ending. stop() (and the destructor) closes every descriptor opened
// and not taken, drops what is not yet opened, and ends every wait in take(); a
// helper still in an open closes what it gets when the open returns. What the
// helpers use lives in a state they share, freed by the last of them.
//
// Between opens, idle helpers may run `listOne` (listing a directory ahead of the
// walk, say), which answers whether it did something. After stop() no helper starts
// it again; shutdown() (and the destructor) stops and then waits for the helpers
// inside it, so that it is never called once shutdown() has returned.
//
// Threads: submit from one thread at a time (the walk's); take, stop and the counts
// from any thread.
class OpenAhead {
 public:
  // Opens the path (relative to the root given at construction) into `fd`, with the
  // size of a regular file into `size`; false (and `fd` empty) when the open failed
  // or the file is not regular. Called on helper threads, several at once.
  using Opener = std::function<bool(int root, const std::string& relative,
                                    FileSystem::CountedFd& fd, off_t& size)>;
  // Runs `help` on a new thread, detached; throws (std::system_error, say) when no
  // thread can start. Called on the walk's thread and on helper threads.
  using Starter = std::function<void(std::function<void()> help)>;

  // The share of the descriptor limit that opens ahead may hold, at most: a quarter
  // of it, less a reserve for the rest of the process.
  static constexpr std::uint64_t kReservedDescriptors = 32;
  static std::uint64_t descriptorCap(std::uint64_t softLimit);

  // Opens below `root` (borrowed; duplicated for the helpers, which may outlive the
  // caller's) the paths submitted, less their first `prefix` bytes (the root's path),
  // at most `depth` ahead, capped as above. `listOne` may be empty. `gate` is the one
  // whose waiting threads opens ahead give way to; it outlives every helper (the
  // process's gate lives as long as the process).
  OpenAhead(int root, size_t prefix, unsigned depth, std::function<bool()> listOne = {},
            Opener opener = defaultOpener(), Starter starter = defaultStarter(),
            const FileSystem::DescriptorGate& gate = FileSystem::DescriptorGate::instance());
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  // Whether opens ahead may run at all (a depth of zero after the cap: none).
  bool enabled() const;
  // Files to open, at positions first, first + 1, ...: paths that begin with the
  // root's (those that do not are left to the consumers).
  void submit(std::uint64_t first, const std::vector<std::string>& paths);
  // There may be work for an idle helper's listOne.
  void nudge();
  // The descriptor opened for `position`: true with `fd` and `size`; false when it
  // was not opened ahead, its open failed, or a stop came.
  bool take(std::uint64_t position, FileSystem::CountedFd& fd, off_t& size);
  // Closes `fd` on a helper, ahead of any further open; at once after a stop.
  void closeLater(FileSystem::CountedFd&& fd);
  void stop();
  void shutdown();

  // Test seams, at the moment of the call: opens under way, descriptors opened and
  // not yet taken, helper threads alive, helpers asleep waiting for work.
  size_t inFlight() const;
  size_t held() const;
  size_t helpers() const;
  size_t idle() const;

  // The open the helpers make: below the root, following no link, failing at once
  // when out of descriptors, then fstat; only a regular file counts as opened.
  static Opener defaultOpener();
  // A std::thread, detached.
  static Starter defaultStarter();

 private:
  struct State;
  static void help(std::shared_ptr<State> state);
  // help()'s loop, until a stop.
  static void serve(const std::shared_ptr<State>& state);
  // Starts a helper, already counted in the state's helpers; whether it started.
  static bool launch(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};
