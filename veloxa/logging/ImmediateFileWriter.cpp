/*
 * Passes each message straight to writeFull on the calling thread; a failed write is reported as
 * an internal warning and not thrown to the caller.
 */
#include <veloxa/logging/ImmediateFileWriter.h>

#include <unistd.h>

#include <cerrno>

#include <veloxa/FileUtil.h>
#include <veloxa/String.h>
#include <veloxa/logging/LoggerDB.h>

namespace veloxa {

void ImmediateFileWriter::writeMessage(StringPiece buffer, std::uint32_t /*flags*/) {
  auto ret = writeFull(file_.fd(), buffer.data(), buffer.size());
  if (ret < 0) {
    // Saved first, since later calls may change errno.
    int err = errno;
    LoggerDB::internalWarning(__FILE__, __LINE__, "error writing to log file ", file_.fd(), ": ",
                              errnoStr(err));
  }
}

bool ImmediateFileWriter::ttyOutput() const { return ::isatty(file_.fd()) != 0; }

}  // namespace veloxa
