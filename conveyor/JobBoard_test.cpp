#include "conveyor/JobBoard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts how often each piece ran and on which thread.
class CountingJob : public IJobs::Job {
 public:
  explicit CountingJob(size_t pieces, std::chrono::microseconds each = {})
      : runs_(pieces), each_(each) {
    for (auto& r : runs_) r.store(0);
  }
  void run(size_t piece, IJobs::Context* /*runner*/) noexcept override {
    if (each_.count() > 0) std::this_thread::sleep_for(each_);
    runs_.at(piece).fetch_add(1);
    std::lock_guard<std::mutex> lock(mtx_);
    threads_.insert(std::this_thread::get_id());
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
  size_t threads() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return threads_.size();
  }

 private:
  std::vector<std::atomic<int>> runs_;
  std::chrono::microseconds each_;
  mutable std::mutex mtx_;
  std::set<std::thread::id> threads_;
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
// when every piece of its job has ended, and the work is shared.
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
          board.finish(job, nullptr);
          if (!job.exactlyOnce()) bad.fetch_add(1);
          if (job.threads() > 1) shared.fetch_add(1);
        }
      });
    for (std::thread& t : posters) t.join();
    stop.store(true);
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(bad.load(), 0) << "a piece ran twice, or not at all before finish returned";
    EXPECT_GT(shared.load(), 0u) << "no job was shared with a taker";
    EXPECT_GT(wakes.load(), 0);
  }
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
