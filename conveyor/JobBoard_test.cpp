#include "conveyor/JobBoard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

// Counts how often each piece ran and whether one ran on a thread other than the one
// that made the job (its poster), which waitForTaker can wait for.
class CountingJob : public IJobs::Job {
 public:
  explicit CountingJob(size_t pieces, std::chrono::microseconds each = {})
      : runs_(pieces), each_(each), poster_(std::this_thread::get_id()) {
    for (auto& r : runs_) r.store(0);
  }
  void run(size_t piece, IJobs::Context* /*runner*/) noexcept override {
    if (std::this_thread::get_id() != poster_ && !taken_.load()) {
      std::lock_guard<std::mutex> lock(mtx_);
      taken_.store(true);
      takenCv_.notify_all();
    }
    if (each_.count() > 0) std::this_thread::sleep_for(each_);
    runs_.at(piece).fetch_add(1);
  }
  // Every piece ran exactly once.
  bool exactlyOnce() const {
    for (const auto& r : runs_)
      if (r.load() != 1) return false;
    return true;
  }
  size_t ran() const {
    size_t n = 0;
    for (const auto& r : runs_) n += r.load();
    return n;
  }
  // Whether a thread other than the poster has started a piece.
  bool takenByOther() const { return taken_.load(); }
  // Waits until a thread other than the poster has started a piece; false when none
  // has within the hang limit.
  bool waitForTaker() const {
    std::unique_lock<std::mutex> lock(mtx_);
    return takenCv_.wait_for(lock, swarmtest::kHangLimit, [&] { return taken_.load(); });
  }

 private:
  std::vector<std::atomic<int>> runs_;
  std::chrono::microseconds each_;
  const std::thread::id poster_;
  std::atomic<bool> taken_{false};
  mutable std::mutex mtx_;  // with takenCv_: waitForTaker
  mutable std::condition_variable takenCv_;
};

TEST(JobBoardTest, PosterAloneRunsEveryPieceAndBoardForgetsTheJob) {
  int wakes = 0;
  JobBoard board([&] { ++wakes; });
  EXPECT_FALSE(board.runOnePiece(nullptr)) << "nothing posted";
  CountingJob job(5);
  board.post(job, 5);
  EXPECT_TRUE(board.hasPieces());
  EXPECT_GE(wakes, 1) << "a post wakes a sleeper";
  board.finish(job, nullptr);
  EXPECT_TRUE(job.exactlyOnce());
  EXPECT_FALSE(board.hasPieces());
  EXPECT_FALSE(board.runOnePiece(nullptr)) << "a finished job is gone";
  board.finish(job, nullptr);  // finishing again, or a job never posted, returns at once
  EXPECT_EQ(job.ran(), 5u);
}

// A job whose outcome is known after its third piece: the poster's finish drops the
// rest, however many, instead of running them.
TEST(JobBoardTest, FinishDropsThePiecesOfASettledJob) {
  class SettlesAfterThree final : public CountingJob {
   public:
    using CountingJob::CountingJob;
    bool settled() const noexcept override { return ran() >= 3; }
  };
  JobBoard board(nullptr);
  SettlesAfterThree job(1000000);
  board.post(job, 1000000);
  board.finish(job, nullptr);
  EXPECT_EQ(job.ran(), 3u);
  EXPECT_FALSE(board.hasPieces());
  EXPECT_FALSE(board.runOnePiece(nullptr)) << "a finished job is gone";
}

TEST(JobBoardTest, TakersRunPiecesOfOthersJobs) {
  JobBoard board({});
  CountingJob job(3);
  board.post(job, 3);
  std::thread taker([&] {
    while (board.runOnePiece(nullptr)) {
    }
  });
  taker.join();
  EXPECT_TRUE(job.exactlyOnce()) << "the taker ran every piece";
  board.finish(job, nullptr);  // nothing left to run; nothing to wait for
  EXPECT_EQ(job.ran(), 3u);
}

// Several posters, each posting jobs one after another and finishing them, while
// takers take pieces as fast as they can: every piece runs once, finish returns only
// when every piece of its job has ended, and the work is shared. Each poster's first
// job waits, between post and finish, until a taker has started one of its pieces,
// so that sharing does not depend on a taker being scheduled in time; the others
// are finished at once, so that finish races the takers.
TEST(JobBoardTest, ExactlyOnceUnderStress) {
  for (int takers : {1, 4, 15}) {
    SCOPED_TRACE(std::to_string(takers) + " takers");
    std::atomic<int> wakes{0};
    JobBoard board([&] { wakes.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < takers; ++t)
      pool.emplace_back([&] {
        while (!stop.load()) {
          if (!board.runOnePiece(nullptr)) std::this_thread::yield();
        }
      });
    std::atomic<int> bad{0};
    std::atomic<size_t> shared{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
      posters.emplace_back([&, p] {
        std::mt19937 rng(p);
        for (int j = 0; j < 40; ++j) {
          const size_t pieces = 1 + rng() % 24;
          CountingJob job(pieces, std::chrono::microseconds(rng() % 50));
          board.post(job, pieces);
          if (j == 0 && !job.waitForTaker()) bad.fetch_add(1);
          board.finish(job, nullptr);
          if (!job.exactlyOnce()) bad.fetch_add(1);
          if (job.takenByOther()) shared.fetch_add(1);
        }
      });
    for (std::thread& t : posters) t.join();
    stop.store(true);
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(bad.load(), 0)
        << "a piece ran twice, or not at all before finish returned, or no taker came";
    EXPECT_GT(shared.load(), 0u) << "no job was shared with a taker";
    EXPECT_GT(wakes.load(), 0);
  }
}

// The poster's finish sees the last piece still running on a taker, and the piece
// ends just then, before the poster announces its wait: finish returns, and leaves no
// waiter behind on the board.
TEST(JobBoardTest, APieceThatEndsAsFinishGoesToSleep) {
  class Gated final : public IJobs::Job {
   public:
    void run(size_t, IJobs::Context*) noexcept override {
      started = true;
      while (!go) std::this_thread::yield();
    }
    std::atomic<bool> started{false}, go{false};
  };
  JobBoard board(nullptr);
  Gated job;
  int hooked = 0;
  EXPECT_TRUE(swarmtest::finishWithin("finish", [&] {
    board.post(job, 1);
    std::thread taker([&] { board.runOnePiece(nullptr); });
    if (!swarmtest::waitUntil([&] { return job.started.load(); })) {
      job.go = true;
      taker.join();
      FAIL() << "the taker never started the piece";
    }
    board.setBeforeWaitHook([&] {
      if (hooked++ != 0) return;
      job.go = true;
      taker.join();  // the piece has ended, and said so
    });
    board.finish(job, nullptr);
    if (taker.joinable()) taker.join();
  }));
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(board.waiters(), 0u) << "finish left its wait announced";
}

// A thread that posts on one board, then uses another, still finishes its first
// job: finish runs the pieces nobody took and returns only once every one has ended.
TEST(JobBoardTest, ThreadUsingTwoBoardsFinishesEachJob) {
  JobBoard first(nullptr), second(nullptr);
  CountingJob a(4), b(3);
  first.post(a, 4);
  second.post(b, 3);
  second.finish(b, nullptr);
  first.finish(a, nullptr);
  EXPECT_TRUE(a.exactlyOnce());
  EXPECT_TRUE(b.exactlyOnce());
  EXPECT_FALSE(first.runOnePiece(nullptr));
}

}  // namespace
