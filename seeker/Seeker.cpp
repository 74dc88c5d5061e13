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

Seeker& Seeker::setIgnoreCase(bool ignore) {
  ignoreCase = ignore;
  return *this;
}

void Seeker::startSearch() {
  const FileSystem::CaseMode mode =
      ignoreCase ? FileSystem::CaseMode::ignoreAscii : FileSystem::CaseMode::exact;
  if (!scanner || scanner->text() != toSearch || scanner->caseMode() != mode)
    scanner = std::make_unique<FileSystem::TextScanner>(toSearch, mode);
  IGetPositioned* positioned = dynamic_cast<IGetPositioned*>(source);
  ISavePositioned* repoAt = dynamic_cast<ISavePositioned*>(repo);
  ISavePositioned* errorAt = dynamic_cast<ISavePositioned*>(error);
  if (positioned != nullptr && (repoAt != nullptr || errorAt != nullptr)) {
    searchPositioned(*positioned, repoAt, errorAt);
    return;
  }
  while (source->hasMore()) {
    std::string path = source->get();
    searchFile(path);
  }
}

void Seeker::searchPositioned(IGetPositioned& positioned, ISavePositioned* repoAt,
                              ISavePositioned* errorAt) {
  std::uint64_t position = IGetPositioned::kNoPosition;
  while (source->hasMore()) {
    std::string path = positioned.getPositioned(position);
    searchFile(path, position, repoAt, errorAt);
  }
}

void Seeker::searchFile(std::string& filename) {
  searchFile(filename, IGetPositioned::kNoPosition, nullptr, nullptr);
}

void Seeker::searchFile(std::string& filename, std::uint64_t position, ISavePositioned* repoAt,
                        ISavePositioned* errorAt) {
  std::string description;
  try {
    FileSystem::ScanResult r = scanner->scanFile(filename);
    switch (r.outcome) {
      case FileSystem::ScanOutcome::found:
        if (repoAt != nullptr)
          repoAt->savePositioned(filename, position);
        else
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
  if (errorAt != nullptr)
    errorAt->savePositioned(entry, position);
  else
    error->save(entry);
}

Seeker* createSeeker() { return new Seeker(); }
