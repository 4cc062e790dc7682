/*
 * Writes each batch of queued messages with gathered writes, then adds a line telling how many
 * messages were dropped. The base class calls performIO on its writer thread, and from cleanup()
 * if messages remain, so a failed write is turned into an internal warning: an exception leaving
 * that thread would end the process.
 */
#include <veloxa/logging/AsyncFileWriter.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <veloxa/Conv.h>
#include <veloxa/ExceptionString.h>
#include <veloxa/FileUtil.h>
#include <veloxa/logging/LoggerDB.h>

namespace veloxa {

// Has to happen here: once the base destructor runs, file_ and this performIO override are already
// gone.
AsyncFileWriter::~AsyncFileWriter() { cleanup(); }

bool AsyncFileWriter::ttyOutput() const { return ::isatty(file_.fd()) != 0; }

void AsyncFileWriter::performIO(const std::vector<std::string>& batch, std::size_t numDiscarded) {
  try {
    writeToFile(batch, numDiscarded);
  } catch (const std::exception& ex) {
    LoggerDB::internalWarning(__FILE__, __LINE__, "error writing to log file ", file_.fd(),
                              " in AsyncFileWriter: ", exceptionStr(ex).c_str());
  }
}

void AsyncFileWriter::writeToFile(const std::vector<std::string>& batch,
                                  std::size_t numDiscarded) {
  constexpr int kMaxIovecs = 64;
  iovec iov[kMaxIovecs];
  std::size_t i = 0;
  while (i < batch.size()) {
    // A batch of 150 messages takes three calls, with 64, 64 and 22 buffers.
    int count = 0;
    while (count < kMaxIovecs && i < batch.size()) {
      iov[count].iov_base = const_cast<char*>(batch[i].data());
      iov[count].iov_len = batch[i].size();
      ++count;
      ++i;
    }
    if (writevFull(file_.fd(), iov, count) < 0) {
      throw std::system_error(errno, std::generic_category(), "writevFull() failed");
    }
  }
  if (numDiscarded != 0) {
    std::string line;
    toAppend(numDiscarded, &line);
    line.append(" log messages discarded: logging faster than we can write\n");
    (void)writeFull(file_.fd(), line.data(), line.size());
  }
}

}  // namespace veloxa
