#pragma once

#include <string>

#include "interfaces/Export.h"
#include "interfaces/IReport.h"

// A sink of strings. Implementations say whether they may be called from several
// threads at once; the caller keeps ownership of the string it passes.
//
// Producers give every sink typed entries through report(); a sink that keeps only
// strings leaves report() as it is and gets each entry's line (Report::line) through
// save(), without its position. A sink that wants the parts overrides report().
class SWARM_EXPORT ISave : public IReport {
 public:
  // Stores a copy of `item`.
  virtual void save(std::string& item) = 0;
  void report(const Report::Entry& entry) override {
    std::string item = Report::line(entry);
    save(item);
  }
  virtual ~ISave() = default;
};
