/*
 * Turns a path, JSON text or URI into a FileSpec and opens it with the handler that suits it. A
 * handler first tries the spec itself and goes to the FileHandlerFactory only when it reports a
 * mismatch. The write helpers reduce a spec to one path plus its extras.
 */
#include "ktq/FileHandler.h"

#include "ktq/ErrorCode.h"
#include "ktq/FileHandlerFactory.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "FileHandler");

namespace ktq {

int FileHandler::open(const std::string& filePath) {
  FileSpec fileSpec;
  const int status = fileSpec.fromPathJsonUri(filePath, getFileHandlerName());
  if (status != SUCCESS) {
    close();
    return status;
  }
  // An empty name, as from JSON without a storage entry, is accepted by whichever handler is
  // asked.
  if (!fileSpec.fileHandlerName.empty() && fileSpec.fileHandlerName != getFileHandlerName()) {
    PINDLE_LOG_ERROR(kChannel,
                     "FileHandler mismatch. This FileHandler is '{}', but this path requires a FileHandler for '{}'.",
                     getFileHandlerName(), fileSpec.fileHandlerName);
    return FILE_HANDLER_MISMATCH;
  }
  return openSpec(fileSpec);
}

// Tries the caller's delegate first and drops it on any error, then tries this handler. If
// outNewDelegate is null on success, this handler itself has opened the file.
int FileHandler::delegateOpen(const FileSpec& fileSpec, std::unique_ptr<FileHandler>& outNewDelegate) {
  if (outNewDelegate) {
    if (outNewDelegate->openSpec(fileSpec) == SUCCESS) {
      return SUCCESS;
    }
    outNewDelegate.reset();
  }
  const int status = openSpec(fileSpec);
  if (status != FILE_HANDLER_MISMATCH) {
    return status;
  }
  return FileHandlerFactory::getInstance().delegateOpen(fileSpec, outNewDelegate);
}

int WriteFileHandler::create(const FileSpec& spec) {
  if (spec.chunks.empty()) {
    return INVALID_FILE_SPEC;
  }
  return create(spec.chunks.front(), spec.extras);
}

// A single chunk names the whole set, so "rec" creates "rec_1". With no chunk or several, the
// caller's initialFilePath is used.
int WriteFileHandler::createSplitFile(const FileSpec& spec, const std::string& initialFilePath) {
  if (spec.chunks.size() == 1) {
    return create(spec.chunks.front() + "_1", spec.extras);
  }
  return create(initialFilePath, spec.extras);
}

}  // namespace ktq
