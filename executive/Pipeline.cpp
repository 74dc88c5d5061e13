#include "executive/Pipeline.h"

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "utility/Utility.h"

Pipeline::~Pipeline() {
  // After an exception the workers may still run: a swarm is destroyed joined.
  if (search_ != nullptr) {
    conveyor_->requestStop();
    search_->waitForFinish();
  }
  // A signal's stop already under way has returned: none reaches the Conveyor now.
  signals_.setStop(nullptr, nullptr);
  delete conveyor_;
  delete search_;
}

bool Pipeline::compileQuery() {
  // Exactly one fixed text is the searchers' own text: no query.
  if (s_.texts().size() == 1 && !s_.regex()) return true;
  FileSystem::TextQuery q;
  q.texts = s_.texts();
  q.regex = s_.regex();
  q.mode = s_.ignoreCase() ? FileSystem::CaseMode::ignoreAscii : FileSystem::CaseMode::exact;
  q.allTexts = s_.allTexts();
  q.wantTexts = s_.wantTexts();
  std::string why;
  query_ = FileSystem::MultiSearch::compile(q, why);
  if (query_ == nullptr) {
    MyUtil::showErr(std::string("search: ").append(why), true);
    return false;
  }
  return true;
}

bool Pipeline::start() {
  // Before the walk starts: a query that cannot be compiled searches nothing.
  if (!compileQuery()) return false;
  index_.open(s_);
  conveyor_ = createConveyor();
  index_.wireInto(*conveyor_);
  conveyor_->initialize(std::string(s_.path()), std::vector<std::string>(s_.patters()),
                        s_.recursive(), Sifter::bfs);
  conveyor_->setOneFileSystem(s_.oneFileSystem());
  conveyor_->setIoDepth(s_.ioDepth());
  // A limit in the order saved is met by the thread that saves the last match.
  if (s_.maxFiles() != 0 && !s_.ordered()) {
    inbox_.onMatchCount(s_.maxFiles(), [this] {
      limitHit_.store(true, std::memory_order_release);
      conveyor_->requestStop();
    });
  }
  // Directories the walk cannot list for want of descriptors or through an I/O
  // error are reported beside the files the searchers could not read.
  conveyor_->setErrorOut(&inbox_.errors()).startBuild();
  // Once built: the stop reaches the open-ahead pool that startBuild creates.
  signals_.setStop([](void* conveyor) { static_cast<Conveyor*>(conveyor)->requestStop(); },
                   conveyor_);

  search_ = createSeekerSwarm();
  // The one text of a search without a query, wherever it came from; unused beside one.
  std::string toSearch = s_.texts().empty() ? std::string() : s_.texts().front();
  search_->initialize(toSearch, conveyor_, &inbox_.matches(), s_.getThreadNum());
  search_->setErrorOut(&inbox_.errors());
  search_->setIgnoreCase(s_.ignoreCase());
  search_->setQuery(query_);
  index_.wireInto(*search_);
  try {
    search_->startSearch();
  } catch (const std::bad_alloc&) {
    throw;  // said as running out of memory, once the started workers have ended
  } catch (const std::exception& e) {
    MyUtil::showErr(std::string("search: ") + e.what(), true);
    // The workers that did start have nothing to report to: end them now.
    conveyor_->requestStop();
    search_->waitForFinish();
    conveyor_->waitForFinish();
    return false;
  }
  return true;
}

void Pipeline::join() {
  search_->waitForFinish();
  conveyor_->waitForFinish();
  // Every recorder session has ended with its searcher: what is settled is written.
  index_.finish();
}
