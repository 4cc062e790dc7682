/*
 * Chooses which handler opens or parses a FileSpec. Registered handlers act as prototypes: a
 * lookup returns a new object made from them, not the stored one. Delegators named by an extra
 * parameter come first when opening, then those registered for the handler name, then plain
 * handlers. When parsing, the extras are consulted last, because parsing is what fills them in.
 * The mutex guards the maps and is not recursive, so it is released before delegators or handlers
 * are called to open or parse.
 */
#include "ktq/FileHandlerFactory.h"

#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "FileHandlerFactory");

namespace ktq {

namespace {

// Stands in for a delegator that a spec names but nobody registered. The request then fails with a
// clear status instead of falling through to the ordinary handlers.
class FailedDelegator : public FileDelegator {
 public:
  int delegateOpen(const FileSpec&, std::unique_ptr<FileHandler>&) override { return DELEGATOR_UNAVAILABLE; }
  int parseUri(FileSpec&, size_t) const override { return DELEGATOR_UNAVAILABLE; }
};

}  // namespace

FileHandlerFactory& FileHandlerFactory::getInstance() {
  static FileHandlerFactory instance;
  return instance;
}

FileHandlerFactory::FileHandlerFactory() { registerFileHandler(std::make_unique<DiskFile>()); }

// The handler must not be null, since its name is read first. Registering a name again replaces
// the earlier prototype.
void FileHandlerFactory::registerFileHandler(std::unique_ptr<FileHandler>&& fileHandler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string fileHandlerName = fileHandler->getFileHandlerName();
  PINDLE_CHECK(!(fileHandlerName.empty()), "a file handler needs a name");
  fileHandlerMap_[fileHandlerName] = std::move(fileHandler);
}

std::unique_ptr<FileHandler> FileHandlerFactory::getFileHandler(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = fileHandlerMap_.find(name);
  if (found == fileHandlerMap_.end()) {
    return nullptr;
  }
  return found->second->makeNew();
}

// The first registered extra that has a value in the spec decides, and the others are not looked
// at. Null means that no extra asks for a delegator. The returned pointer is used after the lock
// is gone, so a registered delegator must stay alive.
FileDelegator* FileHandlerFactory::getExtraDelegator(const FileSpec& fileSpec) {
  static FailedDelegator sFailedDelegator;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [extraName, delegators] : extraDelegatorMap_) {
    const std::string& value = fileSpec.getExtra(extraName);
    if (value.empty()) {
      continue;
    }
    auto found = delegators.find(value);
    if (found != delegators.end()) {
      return found->second.get();
    }
    PINDLE_LOG_ERROR(kChannel, "No {} delegator named {} was registered.", extraName, value);
    return &sFailedDelegator;
  }
  return nullptr;
}

int FileHandlerFactory::delegateOpen(const std::string& pathJsonUri, std::unique_ptr<FileHandler>& outNewDelegate) {
  FileSpec fileSpec;
  const int status = fileSpec.fromPathJsonUri(pathJsonUri);
  if (status != SUCCESS) {
    return status;
  }
  return delegateOpen(fileSpec, outNewDelegate);
}

int FileHandlerFactory::delegateOpen(const FileSpec& fileSpec, std::unique_ptr<FileHandler>& outNewDelegate) {
  if (FileDelegator* extraDelegator = getExtraDelegator(fileSpec)) {
    return extraDelegator->delegateOpen(fileSpec, outNewDelegate);
  }
  // A handler passed in with the right name is reused, which skips both the delegator lookup and
  // the creation of a new handler.
  const bool sameHandler = outNewDelegate && outNewDelegate->getFileHandlerName() == fileSpec.fileHandlerName;
  if (!fileSpec.fileHandlerName.empty() && !sameHandler) {
    FileDelegator* delegator = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = fileDelegatorMap_.find(fileSpec.fileHandlerName);
      if (found != fileDelegatorMap_.end()) {
        delegator = found->second.get();
      }
    }
    if (delegator != nullptr) {
      return delegator->delegateOpen(fileSpec, outNewDelegate);
    }
    std::unique_ptr<FileHandler> handler = getFileHandler(fileSpec.fileHandlerName);
    if (!handler) {
      PINDLE_LOG_WARNING(kChannel, "No FileHandler '{}' available to open '{}'", fileSpec.fileHandlerName,
                         fileSpec.toJson());
      outNewDelegate.reset();
      return FILE_HANDLER_UNAVAILABLE;
    }
    outNewDelegate = std::move(handler);
  }
  if (!outNewDelegate) {
    outNewDelegate = std::make_unique<DiskFile>();
  }
  // The chosen handler may itself pass the spec on. If it hands back another handler, that one
  // replaces it, whatever the status.
  std::unique_ptr<FileHandler> newDelegate;
  const int status = outNewDelegate->delegateOpen(fileSpec, newDelegate);
  if (newDelegate) {
    outNewDelegate = std::move(newDelegate);
  }
  return status;
}

// Lets the delegator for the name parse the URI, else a handler of that name, else the generic
// parser in FileSpec. The colonIndex is passed through unchanged; fromPathJsonUri sends 0 for a
// path that has a query but no scheme.
int FileHandlerFactory::parseUri(FileSpec& inOutFileSpec, size_t colonIndex) {
  FileDelegator* delegator = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = fileDelegatorMap_.find(inOutFileSpec.fileHandlerName);
    if (found != fileDelegatorMap_.end()) {
      delegator = found->second.get();
    }
  }
  int status;
  if (delegator != nullptr) {
    status = delegator->parseUri(inOutFileSpec, colonIndex);
  } else if (std::unique_ptr<FileHandler> handler = getFileHandler(inOutFileSpec.fileHandlerName)) {
    status = handler->parseUri(inOutFileSpec, colonIndex);
  } else {
    status = inOutFileSpec.parseUri();
  }
  if (status != SUCCESS) {
    return status;
  }
  if (inOutFileSpec.extras.empty()) {
    return SUCCESS;
  }
  if (FileDelegator* extraDelegator = getExtraDelegator(inOutFileSpec)) {
    status = extraDelegator->parseUri(inOutFileSpec, colonIndex);
    if (status != SUCCESS) {
      return status;
    }
  }
  return SUCCESS;
}

}  // namespace ktq
