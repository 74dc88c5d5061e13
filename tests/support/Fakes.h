#pragma once

// Stand-ins for the pipeline's stages, for tests that drive one stage alone: a
// source over a fixed list, a sink that records what it is given, and a source that
// counts what passes through it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/IGet.h"
#include "interfaces/ISave.h"

namespace swarmtest {

// Hands out a fixed list of paths in order and counts how often it is asked. Owns
// its list. Not thread-safe: one consumer at a time.
class VectorSource : public IGet {
 public:
  explicit VectorSource(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  std::string get() override;
  bool hasMore() override;

  int gets = 0;
  int hasMoreCalls = 0;

 private:
  std::vector<std::string> paths_;
  size_t next_ = 0;
};

// Keeps a copy of every string it is given, in the order the saves took its lock.
// Thread-safe: any number of threads may save and read at once.
class RecordingSink : public ISave {
 public:
  void save(std::string& item) override;
  // What was saved so far, oldest first.
  std::vector<std::string> items() const;

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> items_;
};

// A RecordingSink that fails instead of keeping the items `when` picks, given the
// item and the number of its save (from 1, in the order the saves took the lock), in
// the way `what` says: std::runtime_error(message), the int 42, or std::bad_alloc.
// Reported entries come through save() as their lines. Thread-safe.
class FaultySink : public RecordingSink {
 public:
  enum class What { standard, nonStandard, outOfMemory };
  using When = std::function<bool(const std::string& item, int save)>;

  explicit FaultySink(When when, What what = What::standard, std::string message = "boom")
      : when_(std::move(when)), what_(what), message_(std::move(message)) {}
  void save(std::string& item) override;
  // The saves so far, failed ones included.
  int saves() const;

  static When always() {
    return [](const std::string&, int) { return true; };
  }
  static When forItems(std::set<std::string> items) {
    return
        [items = std::move(items)](const std::string& item, int) { return items.count(item) != 0; };
  }
  static When atSave(int n) {
    return [n](const std::string&, int save) { return save == n; };
  }

 private:
  When when_;
  What what_;
  std::string message_;
  mutable std::mutex mtx_;
  int saves_ = 0;
};

// Passes another source through and counts every call and every path handed out;
// with no inner source it never has anything. `onHandOut`, when given, runs on each
// path just before the consumer gets it (it may change the file). The inner source
// is borrowed. Thread-safe when the inner source is; the hook must then allow
// concurrent calls.
class CountingSource : public IGet {
 public:
  explicit CountingSource(IGet* inner = nullptr,
                          std::function<void(const std::string&)> onHandOut = {});
  bool hasMore() override;
  std::string get() override;

  // hasMore and get calls together.
  int calls() const;
  // Each non-empty path handed out, with how many times.
  std::map<std::string, int> handedOut() const;
  // Gets that gave an empty string (lost the race for the last path).
  size_t emptyGets() const;

 protected:
  // Counts one get that handed out `path` ("" for none) and runs the hook on it.
  void count(const std::string& path);

 private:
  IGet* inner_;
  std::function<void(const std::string&)> onHandOut_;
  mutable std::mutex mtx_;
  int calls_ = 0;
  std::map<std::string, int> handedOut_;
  size_t emptyGets_ = 0;
};

}  // namespace swarmtest
