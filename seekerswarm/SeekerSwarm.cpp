#include "seekerswarm/SeekerSwarm.h"

#include <chrono>
#include <exception>
#include <utility>

#include "seeker/Seeker.h"

FileResultRepo::FileResultRepo() = default;

FileResultRepo::~FileResultRepo() = default;

void FileResultRepo::save(std::string& file) { result.enQ(file); }

std::vector<std::string> FileResultRepo::getFileList() {
  std::vector<std::string> list;
  while (result.size() != 0) list.push_back(result.deQ());
  return list;
}

const BlockingQueue<std::string>& FileResultRepo::getQueueRef() { return result; }

void SeekerSwarm::initialize(std::string& toSearch, IGet* source, ISave* repo, int threadNum) {
  this->threadNum = threadNum;
  this->toSearch = toSearch;
  this->source = source;
  this->repo = repo;
}

SeekerSwarm& SeekerSwarm::setErrorOut(ISave* error) {
  this->error = error;
  return *this;
}

void SeekerSwarm::startSearch() {
  for (int i = 0; i < threadNum; ++i) {
    std::promise<bool> p;
    std::future<bool> flag = p.get_future();
    std::thread worker(&SeekerSwarm::searchThread, this, std::move(p));
    threadPool.push_back(std::move(worker));
    finishFlags.push_back(std::move(flag));
  }
}

bool SeekerSwarm::searchThread(std::promise<bool> p) {
  bool failed = false;
  std::string failure;
  try {
    Seeker seeker(toSearch, source, repo);
    seeker.setErrorOut(error).startSearch();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown error";
  }
  if (failed && error != nullptr) {
    try {
      error->save(failure);
    } catch (...) {
      // The error sink itself failed; nothing is left to report to.
    }
  }
  p.set_value(true);
  return true;
}

void SeekerSwarm::waitForFinish() {
  for (std::thread& t : threadPool)
    if (t.joinable()) t.join();
}

bool SeekerSwarm::allFinished() {
  for (std::future<bool>& flag : finishFlags) {
    if (flag.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) return false;
  }
  return true;
}

FileResultRepo* createFileResultRepo() { return new FileResultRepo(); }

SeekerSwarm* createSeekerSwarm() { return new SeekerSwarm(); }
