/*
 * Runs the two store commands, and takes a search's index from opening through wiring to its last
 * write. open comes first, because both wireInto calls and finish act on the index_ it sets and do
 * nothing while that is null, so Pipeline calls them without asking.
 */
#include "executive/IndexUse.h"

#include <iostream>
#include <string>

#include "utility/Utility.h"

using MyUtil::showErr;

int indexCommand(const CmdParser& cmd, Streams::Stdout& out) {
  std::string why;
  const bool ok = cmd.indexInfoRequested()
                      ? swarmindex::describeStores(cmd.indexDir(), std::cout, why)
                      : swarmindex::dropStore(cmd.path(), cmd.indexDir(), why);
  if (!ok) showErr(std::string("search: ").append(why), true);
  const Streams::Written written = out.flush();
  // A failed command exits 1 whatever became of the flush; after a successful one the flush
  // decides the status.
  return ok ? Streams::statusOf(written) : 1;
}

void IndexUse::open(const CmdParser& settings) {
  wanted_ = settings.index();
  if (!wanted_) return;
  swarmindex::Settings store;
  store.root = settings.path();
  store.folder = settings.indexDir();
  // One fixed text is `text`, whether -s or -e gave it; anything else is the list.
  if (settings.texts().size() == 1 && !settings.regex())
    store.text = settings.texts().front();
  else
    store.texts = settings.texts();
  store.regex = settings.regex();
  store.allTexts = settings.allTexts();
  std::string why;
  // On failure index_ stays null while wanted_ stays true, which is how ruledOut tells an unusable
  // store (0) from a plain search (empty).
  index_ = swarmindex::Index::open(store, why);
  if (!index_) showErr(std::string("search: the index is not used: ").append(why), true);
}

void IndexUse::wireInto(Conveyor& walk) {
  if (!index_) return;
  walk.setFileFilter(index_->filter());
  std::uint64_t device = 0, inode = 0;
  index_->storeFolder(device, inode);
  walk.setSkippedDirectory(device, inode);
}

void IndexUse::wireInto(SeekerSwarm& searchers) {
  if (index_) searchers.setRecorder(index_->recorder());
}

void IndexUse::finish() {
  if (!index_) return;
  const std::string why = index_->finish();
  if (!why.empty()) showErr(std::string("search: ").append(why), true);
}

std::optional<std::uint64_t> IndexUse::ruledOut() const {
  if (!wanted_) return std::nullopt;
  return index_ ? index_->ruledOutCount() : 0;
}
