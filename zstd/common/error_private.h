// Error results: a failing operation returns the two's complement of its
// error code as its size result. Helpers to make, test and forward them.
#pragma once

#include "zstd.h"

#include <cstddef>

inline constexpr size_t zstdError(ZSTD_ErrorCode code) { return size_t(0) - size_t(code); }
inline constexpr bool ERR_isError(size_t result) { return result > zstdError(ZSTD_ErrorCode::maxCode); }
inline constexpr ZSTD_ErrorCode ERR_getErrorCode(size_t result)
{
    return ERR_isError(result) ? ZSTD_ErrorCode(int(size_t(0) - result)) : ZSTD_ErrorCode::noError;
}
const char* ERR_getErrorString(ZSTD_ErrorCode code);

#define ZSTD_ERROR(name) zstdError(ZSTD_ErrorCode::name)

#define RETURN_ERROR_IF(cond, name)          \
    do {                                     \
        if (cond) return ZSTD_ERROR(name);   \
    } while (0)

#define FORWARD_IF_ERROR(expr)                         \
    do {                                               \
        const size_t fwdResult_ = (expr);              \
        if (ERR_isError(fwdResult_)) return fwdResult_; \
    } while (0)
