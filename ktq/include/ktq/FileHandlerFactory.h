// The process-wide registry of file handlers, which hands out fresh handler
// instances and routes opening to the handler a specification names.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ktq/FileHandler.h"

namespace ktq {

class FileHandlerFactory {
 public:
  static FileHandlerFactory& getInstance();

  virtual int delegateOpen(const std::string& pathJsonUri, std::unique_ptr<FileHandler>& outNewDelegate);
  virtual int delegateOpen(const FileSpec& fileSpec, std::unique_ptr<FileHandler>& outNewDelegate);
  virtual int parseUri(FileSpec& inOutFileSpec, size_t colonIndex);
  virtual ~FileHandlerFactory() = default;

  void registerFileHandler(std::unique_ptr<FileHandler>&& fileHandler);
  std::unique_ptr<FileHandler> getFileHandler(const std::string& name);
  FileDelegator* getExtraDelegator(const FileSpec& fileSpec);

 protected:
  FileHandlerFactory();

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<FileDelegator>> fileDelegatorMap_;
  std::map<std::string, std::unique_ptr<FileHandler>> fileHandlerMap_;
  std::map<std::string, std::map<std::string, std::unique_ptr<FileDelegator>>> extraDelegatorMap_;
};

}  // namespace ktq
