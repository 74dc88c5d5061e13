/*
 * Shares the numbered pieces of posted jobs among threads. post puts a job's record in two vectors
 * of one list: posted, from which pieces are claimed, and owned, which keeps the record until
 * finish deletes it. Claims advance next under the list's lock, pieces run unlocked, and ended
 * then counts them, so finish can wait until ended equals pieces.
 */
#include "conveyor/JobBoard.h"

#include <algorithm>
#include <memory>
#include <utility>

JobBoard::JobBoard(std::function<void()> wake) : wake_(std::move(wake)) {}

JobBoard::~JobBoard() {
  for (List& list : lists_)
    for (Posted* p : list.owned) delete p;
}

void JobBoard::post(IJobs::Job& job, size_t pieces) {
  // A job without pieces gets no record, so its finish returns at once.
  if (pieces == 0) return;
  auto posted = std::make_unique<Posted>();
  posted->job = &job;
  posted->pieces = pieces;
  List& list = lists_[slots_.mine()];
  {
    std::lock_guard<std::mutex> lock(list.mtx);
    // Room is made first so that push_back cannot throw after release() has let go of the record;
    // if an earlier step throws, the unique_ptr still frees it.
    list.owned.reserve(list.owned.size() + 1);
    list.posted.push_back(posted.get());
    list.owned.push_back(posted.release());
    list.size.store(list.posted.size(), std::memory_order_relaxed);
  }
  // The lock is already released, so a taker in mid-scan may claim first and move the count from 0
  // to -1 for a moment; the count must stay signed.
  unclaimed_.fetch_add(static_cast<long>(pieces), std::memory_order_release);
  if (wake_) wake_();
}

size_t JobBoard::claimLocked(List& list, Posted* p) {
  const size_t piece = p->next++;
  if (p->next == p->pieces) {
    // Every piece is claimed: the job leaves the list; finish() still finds it.
    list.posted.erase(std::find(list.posted.begin(), list.posted.end(), p));
    list.size.store(list.posted.size(), std::memory_order_relaxed);
  }
  return piece;
}

void JobBoard::runClaimed(Posted* from, size_t piece, IJobs::Context* runner) {
  // Copied now because the poster may delete the record once ended reaches its total.
  const size_t pieces = from->pieces;
  from->job->run(piece, runner);
  // After this the record may be gone: only the board is touched.
  if (from->ended.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) ended_.notifyAll();
}

bool JobBoard::runOnePiece(IJobs::Context* runner) {
  if (!hasPieces()) return false;
  const unsigned own = slots_.mine();
  const unsigned used = slots_.used();
  for (unsigned k = 0; k < used; ++k) {
    List& list = lists_[(own + k) % used];
    if (list.size.load(std::memory_order_relaxed) == 0) continue;
    Posted* from = nullptr;
    size_t piece = 0;
    {
      std::lock_guard<std::mutex> lock(list.mtx);
      // The size was read without the lock, so another thread may have claimed the last piece
      // since.
      if (list.posted.empty()) continue;
      from = list.posted.front();
      piece = claimLocked(list, from);
    }
    // More pieces wait: another sleeper may come for the next one.
    if (unclaimed_.fetch_sub(1, std::memory_order_acq_rel) > 1 && wake_) wake_();
    runClaimed(from, piece, runner);
    return true;
  }
  return false;
}

JobBoard::Posted* JobBoard::findOwn(IJobs::Job& job, List*& in) {
  // Its own list first; the others only if the thread's slot changed since the post.
  const unsigned own = slots_.mine();
  for (unsigned k = 0; k < kSlots; ++k) {
    List& list = lists_[(own + k) % kSlots];
    std::lock_guard<std::mutex> lock(list.mtx);
    for (Posted* p : list.owned) {
      if (p->job == &job) {
        in = &list;
        // Still valid after the unlock: only finish, on this same thread, deletes it.
        return p;
      }
    }
  }
  return nullptr;
}

void JobBoard::finish(IJobs::Job& job, IJobs::Context* runner) {
  List* in = nullptr;
  Posted* mine = findOwn(job, in);
  if (mine == nullptr) return;  // never posted
  List& list = *in;
  for (;;) {
    size_t piece = 0;
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(list.mtx);
      if (mine->next == mine->pieces) break;
      if (job.settled()) {
        // The rest need not run: claimed and ended at once, however many they are.
        dropped = mine->pieces - mine->next;
        mine->next = mine->pieces;
        list.posted.erase(std::find(list.posted.begin(), list.posted.end(), mine));
        list.size.store(list.posted.size(), std::memory_order_relaxed);
      } else {
        piece = claimLocked(list, mine);
      }
    }
    if (dropped != 0) {
      unclaimed_.fetch_sub(static_cast<long>(dropped), std::memory_order_acq_rel);
      // Dropped pieces count as ended, or the wait below would never finish: of 1000000 pieces
      // with 3 run, 999997 are added here.
      mine->ended.fetch_add(dropped, std::memory_order_acq_rel);
      break;
    }
    unclaimed_.fetch_sub(1, std::memory_order_acq_rel);
    runClaimed(mine, piece, runner);
  }
  auto allEnded = [&] { return mine->ended.load(std::memory_order_acquire) == mine->pieces; };
  if (beforeWait_ && !allEnded()) beforeWait_();
  ended_.await(allEnded);
  std::lock_guard<std::mutex> lock(list.mtx);
  // Locked again because other threads may be posting to this list or searching it.
  list.owned.erase(std::find(list.owned.begin(), list.owned.end(), mine));
  delete mine;
}
