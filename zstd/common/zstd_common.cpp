// The error table and the public error queries.
#include "error_private.h"

namespace {

// Turns error codes into fixed English texts and gives callers the public queries on size_t
// results, which carry either a size or an error code. The queries rely on the ERR_ helpers to
// tell the two apart and to extract the code; the name query then looks that code up in a constant
// table by linear search. No state is changed, so calls may come from several threads at once.
struct ErrorText {
    ZSTD_ErrorCode code;
    const char* text;
};

// Rows are matched by their code and not by position, so their order is free and gaps between code
// values do no harm. A code added to the enum needs a row here, or it gets the fallback text.
constexpr ErrorText kErrorTexts[] = {
    {ZSTD_ErrorCode::noError, "No error detected"},
    {ZSTD_ErrorCode::generic, "Error (generic)"},
    {ZSTD_ErrorCode::prefixUnknown, "Unknown frame descriptor"},
    {ZSTD_ErrorCode::versionUnsupported, "Version not supported"},
    {ZSTD_ErrorCode::frameParameterUnsupported, "Unsupported frame parameter"},
    {ZSTD_ErrorCode::frameParameterWindowTooLarge, "Frame requires too much memory for decoding"},
    {ZSTD_ErrorCode::corruptionDetected, "Data corruption detected"},
    {ZSTD_ErrorCode::checksumWrong, "Restored data doesn't match checksum"},
    {ZSTD_ErrorCode::literalsHeaderWrong, "Header of Literals' block doesn't respect format specification"},
    {ZSTD_ErrorCode::dictionaryCorrupted, "Dictionary is corrupted"},
    {ZSTD_ErrorCode::dictionaryWrong, "Dictionary mismatch"},
    {ZSTD_ErrorCode::dictionaryCreationFailed, "Cannot create Dictionary from provided samples"},
    {ZSTD_ErrorCode::parameterUnsupported, "Unsupported parameter"},
    {ZSTD_ErrorCode::parameterCombinationUnsupported, "Unsupported combination of parameters"},
    {ZSTD_ErrorCode::parameterOutOfBound, "Parameter is out of bound"},
    {ZSTD_ErrorCode::tableLogTooLarge, "tableLog requires too much memory : unsupported"},
    {ZSTD_ErrorCode::maxSymbolValueTooLarge, "Unsupported max Symbol Value : too large"},
    {ZSTD_ErrorCode::maxSymbolValueTooSmall, "Specified maxSymbolValue is too small"},
    {ZSTD_ErrorCode::stabilityConditionNotRespected, "pledged buffer stability condition is not respected"},
    {ZSTD_ErrorCode::stageWrong, "Operation not authorized at current processing stage"},
    {ZSTD_ErrorCode::initMissing, "Context should be init first"},
    {ZSTD_ErrorCode::memoryAllocation, "Allocation error : not enough memory"},
    {ZSTD_ErrorCode::workSpaceTooSmall, "workSpace buffer is not large enough"},
    {ZSTD_ErrorCode::dstSizeTooSmall, "Destination buffer is too small"},
    {ZSTD_ErrorCode::srcSizeWrong, "Src size is incorrect"},
    {ZSTD_ErrorCode::dstBufferNull, "Operation on NULL destination buffer"},
    {ZSTD_ErrorCode::noForwardProgressDestFull, "Operation made no progress over multiple calls, due to output buffer being full"},
    {ZSTD_ErrorCode::noForwardProgressInputEmpty, "Operation made no progress over multiple calls, due to input being empty"},
    {ZSTD_ErrorCode::frameIndexTooLarge, "Frame index is too large"},
    {ZSTD_ErrorCode::seekableIO, "An I/O error occurred when reading/seeking"},
    {ZSTD_ErrorCode::dstBufferWrong, "Destination buffer is wrong"},
    {ZSTD_ErrorCode::srcBufferWrong, "Source buffer is wrong"},
    {ZSTD_ErrorCode::sequenceProducerFailed, "Block-level external sequence producer returned an error code"},
    {ZSTD_ErrorCode::externalSequencesInvalid, "External sequences are not valid"},
};

} // namespace

// Returns a string literal, which lives as long as the program and must not be freed or modified
// by the caller.
const char* ERR_getErrorString(ZSTD_ErrorCode code)
{
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return e.text;
    // Reached for a code without a row, so the result is never null.
    return "Unspecified error code";
}

// Narrows the test to exactly 0 or 1.
unsigned ZSTD_isError(size_t result) { return ERR_isError(result) ? 1 : 0; }

ZSTD_ErrorCode ZSTD_getErrorCode(size_t result) { return ERR_getErrorCode(result); }

// Goes through the code first, so a result whose code is noError yields "No error detected"
// instead of failing.
const char* ZSTD_getErrorName(size_t result) { return ERR_getErrorString(ERR_getErrorCode(result)); }
