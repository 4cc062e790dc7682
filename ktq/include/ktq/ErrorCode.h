// Status codes of the recording library: 0 is success, 200000 to 200035 are the
// library's own codes, 201000 and up are codes made for LZ4 and Zstandard error
// values, and any other value is an operating-system error number.
#pragma once

#include <cstdint>
#include <string>

namespace ktq {

enum ErrorCode : int {
  SUCCESS = 0,
  MISC_ERROR = 200000,
  NOT_SUPPORTED,
  NOT_IMPLEMENTED,
  INTERNAL_ERROR,
  NOT_A_KTQ_FILE,
  NO_FILE_OPEN,
  FILE_ALREADY_OPEN,
  FILE_NOT_FOUND,
  INVALID_PARAMETER,
  INVALID_REQUEST,
  INVALID_RANGE,
  INVALID_DATA,
  INVALID_FILE_SPEC,
  INVALID_URI_FORMAT,
  INVALID_URI_CHARACTER,
  READ_ERROR,
  NOT_ENOUGH_DATA,
  TOO_MUCH_DATA,
  UNSUPPORTED_FILE_FORMAT_VERSION,
  UNSUPPORTED_DESCRIPTION_FORMAT_VERSION,
  UNSUPPORTED_INDEX_FORMAT_VERSION,
  INDEX_RECORD_ERROR,
  REINDEXING_ERROR,
  OPERATION_CANCELLED,
  FILE_HANDLER_UNAVAILABLE,
  DELEGATOR_UNAVAILABLE,
  FILE_HANDLER_MISMATCH,
  FILEPATH_PARSE_ERROR,
  MULTICHUNKS_NOT_SUPPORTED,
  DISKFILE_NOT_OPEN,
  DISKFILE_FILE_NOT_FOUND,
  DISKFILE_INVALID_OFFSET,
  DISKFILE_NOT_ENOUGH_DATA,
  DISKFILE_READ_ONLY,
  DISKFILE_INVALID_STATE,
  DISKFILE_PARTIAL_WRITE,
};
static_assert(DISKFILE_PARTIAL_WRITE == 200035);

// Codecs whose error values get status codes of their own.
enum class ErrorDomain : int {
  Lz4Decompression = 0,
  ZstdCompression = 1,
  ZstdDecompression = 2,
  QvKtq = 3,
};

// The message of any status.
std::string errorCodeToMessage(int code);
// The message, then " (#<code>)": the form shown to users.
std::string errorCodeToMessageWithCode(int code);
// The status code standing for `errorValue` of `domain`, remembering its message.
int domainErrorCode(ErrorDomain domain, int64_t errorValue, const char* errorMessage);

}  // namespace ktq
