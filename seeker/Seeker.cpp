#include "seeker/Seeker.h"

#include <exception>

#include "filesystem/FileSystem.h"
#include "filesystem/internal/Posix.h"

Seeker::Seeker() = default;

Seeker::~Seeker() = default;

void Seeker::initialize(std::string& toSearch, IGet* source, ISave* repo) {
  this->toSearch = toSearch;
  this->source = source;
  this->repo = repo;
}

Seeker& Seeker::setErrorOut(ISave* error) {
  this->error = error;
  return *this;
}

void Seeker::startSearch() {
  if (!scanner || scanner->text() != toSearch)
    scanner = std::make_unique<FileSystem::TextScanner>(toSearch);
  while (source->hasMore()) {
    std::string path = source->get();
    searchFile(path);
  }
}

void Seeker::searchFile(std::string& filename) {
  std::string description;
  try {
    FileSystem::ScanResult r = scanner->scanFile(filename);
    switch (r.outcome) {
      case FileSystem::ScanOutcome::found:
        repo->save(filename);
        return;
      case FileSystem::ScanOutcome::readError:
        description = FileSystem::posix::errorText(r.error);
        break;
      case FileSystem::ScanOutcome::notFound:
      case FileSystem::ScanOutcome::cannotOpen:
        return;
    }
  } catch (const std::exception& e) {
    description = e.what();
  }
  if (error == nullptr) return;
  std::string entry = description + ": " + filename;
  error->save(entry);
}

Seeker* createSeeker() { return new Seeker(); }
