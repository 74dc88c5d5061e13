#pragma once

// A copy of a built program that another user can run.

#include <filesystem>
#include <string>

#include "tests/support/ScratchDir.h"

namespace swarmtest {

// A copy of a built program and of the shared libraries beside it (the build's
// `lib/`, found as `../lib` from the program's folder) in a scratch directory of mode
// 0755, for running the program as another user: the build tree may sit in a folder
// only its owner can enter (a clone in `mktemp -d` or in root's home), and the run
// path the build wrote into the program points there. Run the copy with
// `LD_LIBRARY_PATH` set to `libDir`. Throws std::runtime_error when it cannot copy.
struct ProgramCopy {
  explicit ProgramCopy(const std::string& built) : dir("swarm-program") {
    namespace fs = std::filesystem;
    const fs::path source(built);
    const fs::path libs = source.parent_path().parent_path() / "lib";
    libDir = dir.mkdir("lib");
    program = dir.mkdir("bin") + "/" + source.filename().string();
    fs::copy_file(source, program);
    for (const fs::directory_entry& e : fs::directory_iterator(libs)) {
      const std::string name = e.path().filename().string();
      if (name.find(".so") == std::string::npos) continue;
      fs::copy(e.path(), fs::path(libDir) / name, fs::copy_options::copy_symlinks);
    }
  }

  ScratchDir dir;
  std::string program;  // the copy of the program
  std::string libDir;   // the folder of the copied libraries
};

}  // namespace swarmtest
