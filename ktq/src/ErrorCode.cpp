/*
 * Turns integer status codes into readable text and hands out new codes for errors of other
 * components. Lookup tries system errors first, then a fixed table, then messages registered at
 * run time. domainErrorCode() fills that last group: it gives a pair of domain and error value a
 * stable code and stores the text that errorCodeToMessage() later finds. The registered part is
 * shared by the whole process and guarded by mutexes.
 */
#include "ktq/ErrorCode.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "ktq/os/Utils.h"

namespace ktq {

namespace {

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kLibraryCodes[] = {
    {SUCCESS, "Success"},
    {MISC_ERROR, "Misc error"},
    {NOT_SUPPORTED, "Given method is not supported on your platform"},
    {NOT_IMPLEMENTED, "Given method is not implemented (yet) on your platform"},
    {INTERNAL_ERROR, "Error occurred inside KTQError"},
    {NOT_A_KTQ_FILE, "Not a KTQ file"},
    {NO_FILE_OPEN, "No file open"},
    {FILE_ALREADY_OPEN, "File already open"},
    {FILE_NOT_FOUND, "File not found"},
    {INVALID_PARAMETER, "Invalid parameter"},
    {INVALID_REQUEST, "Invalid request"},
    {INVALID_RANGE, "Invalid range"},
    {INVALID_DATA, "Read error: invalid data"},
    {INVALID_FILE_SPEC, "Invalid file spec"},
    {INVALID_URI_FORMAT, "Invalid uri format"},
    {INVALID_URI_CHARACTER, "Invalid character in uri"},
    {READ_ERROR, "Read error: failed to read data"},
    {NOT_ENOUGH_DATA, "Read error: not enough data"},
    {TOO_MUCH_DATA, "Too much data"},
    {UNSUPPORTED_FILE_FORMAT_VERSION, "Unsupported KTQ file format version"},
    {UNSUPPORTED_DESCRIPTION_FORMAT_VERSION, "Read error: unsupported description format version"},
    {UNSUPPORTED_INDEX_FORMAT_VERSION, "Read error: unsupported index format version"},
    {INDEX_RECORD_ERROR, "Index record error"},
    {REINDEXING_ERROR, "Reindexing error"},
    {OPERATION_CANCELLED, "Operation cancelled"},
    {FILE_HANDLER_UNAVAILABLE, "Requested FileHandler not available"},
    {DELEGATOR_UNAVAILABLE, "Requested delegator not available"},
    {FILE_HANDLER_MISMATCH, "File handler mismatch"},
    {FILEPATH_PARSE_ERROR, "Could not parse filepath"},
    {MULTICHUNKS_NOT_SUPPORTED, "FileHandler can't handle multiple chunks"},
    {DISKFILE_NOT_OPEN, "DiskFile no file open"},
    {DISKFILE_FILE_NOT_FOUND, "DiskFile file not found"},
    {DISKFILE_INVALID_OFFSET, "DiskFile invalid offset"},
    {DISKFILE_NOT_ENOUGH_DATA, "DiskFile not enough data"},
    {DISKFILE_READ_ONLY, "DiskFile in read-only mode"},
    {DISKFILE_INVALID_STATE, "DiskFile invalid state"},
    {DISKFILE_PARTIAL_WRITE, "DiskFile unexpected partial write"},
};

// The position here is the numeric value of the ErrorDomain, so order and count must match that
// enum.
constexpr const char* kDomainNames[] = {"LZ4 Decompression", "ZSTD Compression", "ZSTD Decompression", "qvKTQ"};
constexpr int kDomainBase = 201000;
constexpr int kDomainSpan = 100;
// Last code of a domain's range of 100, shared by the values that no longer fit.
constexpr int kOverflowSlot = 99;

const std::unordered_map<int, const char*>& libraryTable() {
  // Built once on first use, which C++ makes safe between threads, and only read afterwards, so
  // lookups need no lock. If a code were listed twice, emplace would keep the first text.
  static const std::unordered_map<int, const char*> table = [] {
    std::unordered_map<int, const char*> map;
    for (const CodeText& row : kLibraryCodes) {
      map.emplace(row.code, row.text);
    }
    return map;
  }();
  return table;
}

// Domain state, made on first use and kept for the life of the process.
// Lock order: messageMutex, then domainMutex.
struct DomainState {
  std::mutex messageMutex;
  std::map<int, std::string> messages;
  bool namesStored = false;
  std::mutex domainMutex;
  std::map<int, std::map<int64_t, int>> domains;  // base code -> error value -> code (0: none)
};

DomainState& domainState() {
  static DomainState* state = new DomainState();  // never destroyed: codes may be asked for at exit
  return *state;
}

}  // namespace

std::string errorCodeToMessage(int code) {
  // Negative codes and those between 0 and MISC_ERROR are system errors. Zero is left out on
  // purpose and goes on to the table.
  if (code < 0 || (code > 0 && code < MISC_ERROR)) {
    return os::fileErrorToString(code);
  }
  const auto& table = libraryTable();
  auto found = table.find(code);
  if (found != table.end()) {
    return found->second;
  }
  DomainState& state = domainState();
  {
    // The text is copied into the result while the lock is held, since domainErrorCode() may
    // rewrite the stored string.
    std::lock_guard<std::mutex> lock(state.messageMutex);
    auto message = state.messages.find(code);
    if (message != state.messages.end()) {
      return message->second;
    }
  }
  return fmt::format("<Unknown error code '{}'>", code);
}

std::string errorCodeToMessageWithCode(int code) {
  return fmt::format("{} (#{})", errorCodeToMessage(code), code);
}

// Returns the same code whenever a tracked domain and value come back, while the stored text is
// replaced by the latest message. A null message counts as empty text.
int domainErrorCode(ErrorDomain domain, int64_t errorValue, const char* errorMessage) {
  DomainState& state = domainState();
  std::lock_guard<std::mutex> messageLock(state.messageMutex);
  if (!state.namesStored) {
    state.namesStored = true;
    for (int d = 0; d < 4; ++d) {
      // Each base code maps to the bare domain name, which serves as the prefix for messages built
      // below. Domain 1 has base 201100.
      state.messages[kDomainBase + kDomainSpan * d] = kDomainNames[d];
    }
  }
  const int base = kDomainBase + kDomainSpan * static_cast<int>(domain);
  int code = 0;
  {
    std::lock_guard<std::mutex> domainLock(state.domainMutex);
    auto& values = state.domains[base];
    auto [entry, inserted] = values.try_emplace(errorValue, 0);
    if (entry->second != 0) {
      code = entry->second;
    } else {
      // The count already includes the entry just inserted, so numbering starts at 1 and the base
      // stays free for the name. In domain 1, the first value gets 201101 and the 98th gets
      // 201198; the 99th new value is erased again and ends up with 201199.
      const int count = static_cast<int>(values.size());
      if (count < kOverflowSlot) {
        code = base + count;
        entry->second = code;
      } else if (inserted) {
        values.erase(entry);  // overflowing values all share one code: keep the table bounded
      }
    }
  }
  if (code == 0) {
    std::string& overflow = state.messages[base + kOverflowSlot];
    // The shared text is built only once and names no value, because many different ones can
    // arrive here.
    if (overflow.empty()) {
      overflow = state.messages[base] + " error: <too many domain errors to track>";
    }
    return base + kOverflowSlot;
  }
  state.messages[code] =
      fmt::format("{} error {}: {}", state.messages[base], errorValue, errorMessage != nullptr ? errorMessage : "");
  return code;
}

}  // namespace ktq
