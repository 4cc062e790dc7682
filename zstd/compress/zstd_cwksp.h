// The compression workspace: one memory block per context from which every
// table and buffer of a frame is reserved. Objects grow upwards from the
// start, tables upwards after them, aligned blocks and buffers downwards from
// the end. Tables are only zeroed when their contents may be unclean.
#pragma once

#include "../common/error_private.h"
#include "../common/mem.h"

#include <cstdlib>

namespace zstd_cwksp {

using namespace zstd_mem;

// The masks below work only while this stays a power of two.
inline constexpr size_t ZSTD_CWKSP_ALIGNMENT_BYTES = 64;

// The values are ordered, and advancePhase moves only to a larger one. Objects can therefore be
// reserved only before the first table, block or buffer, until init starts over.
enum class Phase { objects = 0, alignedInitOnce = 1, aligned = 2, buffers = 3 };

struct ZSTD_cwksp {
    BYTE* workspace = nullptr;
    BYTE* workspaceEnd = nullptr;
    BYTE* objectEnd = nullptr;
    BYTE* tableEnd = nullptr;
    // Table memory below this mark counts as clean; from here to tableEnd it must be zeroed before
    // use. It may lie beyond tableEnd after clearTables, so later tables can reuse clean memory
    // without a new memset.
    BYTE* tableValidEnd = nullptr;
    BYTE* allocStart = nullptr;
    // Lowest address handed out by reserveAlignedInitOnce so far. It survives clear, so the same
    // memory is not zeroed again for the next frame.
    BYTE* initOnceStart = nullptr;
    // Sticky: a failed reservation sets it and only init or clear resets it, so a caller may make
    // several reservations and check reserveFailed once.
    bool allocFailed = false;
    int workspaceOversizedDuration = 0;
    Phase phase = Phase::objects;
};

// Rounds up to a power-of-two multiple: alignUp(70, 64) is 133 with its low six bits cleared,
// which gives 128.
inline size_t alignUp(size_t size, size_t align) { return (size + align - 1) & ~(align - 1); }

inline BYTE* alignPtrUp(BYTE* p, size_t align)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return p + ((align - (v & (align - 1))) & (align - 1));
}

inline BYTE* initialAllocStart(const ZSTD_cwksp* ws)
{
    const uintptr_t end = reinterpret_cast<uintptr_t>(ws->workspaceEnd);
    return ws->workspaceEnd - (end & (ZSTD_CWKSP_ALIGNMENT_BYTES - 1));
}

inline void init(ZSTD_cwksp* ws, void* start, size_t size)
{
    ws->workspace = static_cast<BYTE*>(start);
    ws->workspaceEnd = ws->workspace + size;
    ws->objectEnd = ws->workspace;
    ws->tableEnd = ws->objectEnd;
    ws->tableValidEnd = ws->objectEnd;
    ws->allocStart = initialAllocStart(ws);
    ws->initOnceStart = ws->allocStart;
    ws->allocFailed = false;
    ws->phase = Phase::objects;
}

inline size_t sizeOf(const ZSTD_cwksp* ws) { return size_t(ws->workspaceEnd - ws->workspace); }
inline size_t availableSpace(const ZSTD_cwksp* ws) { return size_t(ws->allocStart - ws->tableEnd); }
inline bool reserveFailed(const ZSTD_cwksp* ws) { return ws->allocFailed; }

// Moves to a later phase; leaving the object phase aligns the table start.
inline size_t advancePhase(ZSTD_cwksp* ws, Phase phase)
{
    if (phase > ws->phase) {
        if (ws->phase == Phase::objects) {
            // The end of the block rounded down is the initial allocStart, so an aligned table
            // start that does not pass workspaceEnd cannot pass allocStart either.
            BYTE* const alloc = alignPtrUp(ws->objectEnd, ZSTD_CWKSP_ALIGNMENT_BYTES);
            if (alloc > ws->workspaceEnd) return ZSTD_ERROR(memoryAllocation);
            ws->objectEnd = alloc;
            ws->tableEnd = alloc;
            if (ws->tableValidEnd < ws->tableEnd) ws->tableValidEnd = ws->tableEnd;
        }
        ws->phase = phase;
    }
    return 0;
}

inline void* reserveObject(ZSTD_cwksp* ws, size_t bytes)
{
    const size_t roundedBytes = alignUp(bytes, sizeof(void*));
    BYTE* const alloc = ws->objectEnd;
    if (ws->phase != Phase::objects || size_t(ws->workspaceEnd - alloc) < roundedBytes) {
        ws->allocFailed = true;
        return nullptr;
    }
    ws->objectEnd = alloc + roundedBytes;
    // Tables start where the objects end, so both table marks must follow each new object.
    ws->tableEnd = ws->objectEnd;
    ws->tableValidEnd = ws->objectEnd;
    return alloc;
}

inline void* reserveTable(ZSTD_cwksp* ws, size_t bytes)
{
    if (ERR_isError(advancePhase(ws, Phase::alignedInitOnce))) {
        ws->allocFailed = true;
        return nullptr;
    }
    BYTE* const alloc = ws->tableEnd;
    if (size_t(ws->allocStart - alloc) < bytes) {
        ws->allocFailed = true;
        return nullptr;
    }
    // The contents are not cleared here; cleanTables does that for whatever lies above
    // tableValidEnd.
    ws->tableEnd = alloc + bytes;
    return alloc;
}

// Reserves downwards from the allocation start. Aligned blocks start on a
// 64-byte boundary even when buffers of any size were reserved before them.
inline void* reserveFromTop(ZSTD_cwksp* ws, size_t bytes, Phase phase)
{
    if (ERR_isError(advancePhase(ws, phase))) {
        ws->allocFailed = true;
        return nullptr;
    }
    if (size_t(ws->allocStart - ws->tableEnd) < bytes) {
        ws->allocFailed = true;
        return nullptr;
    }
    BYTE* alloc = ws->allocStart - bytes;
    if (phase != Phase::buffers) {
        // Rounding down may take more than was asked: from 1000, a 64-byte block first lands at
        // 936 and then moves to 896. The extra bytes can reach into the tables, hence the second
        // check.
        alloc -= reinterpret_cast<uintptr_t>(alloc) & (ZSTD_CWKSP_ALIGNMENT_BYTES - 1);
        if (alloc < ws->tableEnd) {
            ws->allocFailed = true;
            return nullptr;
        }
    }
    // This memory now belongs to a block or buffer, so a later table placed over it can no longer
    // count as clean.
    if (alloc < ws->tableValidEnd) ws->tableValidEnd = alloc;
    ws->allocStart = alloc;
    return alloc;
}

inline void* reserveAligned64(ZSTD_cwksp* ws, size_t bytes)
{
    return reserveFromTop(ws, alignUp(bytes, ZSTD_CWKSP_ALIGNMENT_BYTES), Phase::aligned);
}

inline void* reserveBuffer(ZSTD_cwksp* ws, size_t bytes) { return reserveFromTop(ws, bytes, Phase::buffers); }

// Aligned block zeroed only the first time its memory is handed out.
inline void* reserveAlignedInitOnce(ZSTD_cwksp* ws, size_t bytes)
{
    const size_t alignedBytes = alignUp(bytes, ZSTD_CWKSP_ALIGNMENT_BYTES);
    BYTE* const ptr = static_cast<BYTE*>(reserveFromTop(ws, alignedBytes, Phase::alignedInitOnce));
    if (ptr && ptr < ws->initOnceStart) {
        const size_t fresh = size_t(ws->initOnceStart - ptr);
        // Only the part below initOnceStart is new. The rest keeps whatever an earlier user left
        // there, so callers may rely on initialized memory but not on zeros.
        std::memset(ptr, 0, fresh < alignedBytes ? fresh : alignedBytes);
        ws->initOnceStart = ptr;
    }
    return ptr;
}

inline void markTablesDirty(ZSTD_cwksp* ws) { ws->tableValidEnd = ws->objectEnd; }

inline void markTablesClean(ZSTD_cwksp* ws)
{
    if (ws->tableValidEnd < ws->tableEnd) ws->tableValidEnd = ws->tableEnd;
}

inline void cleanTables(ZSTD_cwksp* ws)
{
    // Only the gap between the two marks is zeroed; after markTablesDirty that is every reserved
    // table.
    if (ws->tableValidEnd < ws->tableEnd) std::memset(ws->tableValidEnd, 0, size_t(ws->tableEnd - ws->tableValidEnd));
    markTablesClean(ws);
}

// tableValidEnd stays put, so memory that was clean remains so for the next tables.
inline void clearTables(ZSTD_cwksp* ws) { ws->tableEnd = ws->objectEnd; }

// Keeps the objects; forgets tables and buffers.
inline void clear(ZSTD_cwksp* ws)
{
    ws->tableEnd = ws->objectEnd;
    ws->allocStart = initialAllocStart(ws);
    ws->allocFailed = false;
    // Never goes back to the object phase, because tables already start right behind the last
    // object.
    if (ws->phase > Phase::alignedInitOnce) ws->phase = Phase::alignedInitOnce;
}

} // namespace zstd_cwksp
