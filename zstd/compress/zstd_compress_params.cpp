// Compression parameters: the parameter table with its bounds and storing
// rules, the default parameter tables by level and source size, and the
// rules that turn a level, a source size and a dictionary size into the
// seven compression parameters.
#include "zstd_compress_internal.h"

#include <climits>

namespace zstd_compress {

namespace {

// How a parameter treats values outside its bounds.
enum class Rule {
    bounded,        // refused
    boundedZeroOk,  // refused, except 0 which means "default"
    clamped,        // brought into range
    anyValue,       // every value accepted, reduced to 0 or 1
};

// Both bounds are inclusive. The same row serves the setter, the check of a whole parameter set
// and the public bounds query, so a changed limit reaches all three.
struct ParamRow {
    ZSTD_cParameter id;
    int lower;
    int upper;
    Rule rule;
};

// Each id listed here also needs a case in the second switch of ZSTD_CCtxParams_setParameter. With
// a row alone, a value would pass the bounds and still end as parameterUnsupported.
constexpr ParamRow kParams[] = {
    {ZSTD_c_compressionLevel, ZSTD_MIN_CLEVEL, ZSTD_MAX_CLEVEL, Rule::clamped},
    {ZSTD_c_windowLog, 10, 31, Rule::boundedZeroOk},
    {ZSTD_c_hashLog, 6, 30, Rule::boundedZeroOk},
    {ZSTD_c_chainLog, 6, 30, Rule::boundedZeroOk},
    {ZSTD_c_searchLog, 1, 30, Rule::boundedZeroOk},
    {ZSTD_c_minMatch, 3, 7, Rule::boundedZeroOk},
    {ZSTD_c_targetLength, 0, 131072, Rule::bounded},
    {ZSTD_c_strategy, 1, 9, Rule::boundedZeroOk},
    {ZSTD_c_enableLongDistanceMatching, 0, 2, Rule::bounded},
    {ZSTD_c_ldmHashLog, 6, 30, Rule::boundedZeroOk},
    {ZSTD_c_ldmMinMatch, 4, 4096, Rule::boundedZeroOk},
    {ZSTD_c_ldmBucketSizeLog, 1, 8, Rule::boundedZeroOk},
    {ZSTD_c_ldmHashRateLog, 0, 25, Rule::boundedZeroOk},
    {ZSTD_c_contentSizeFlag, 0, 1, Rule::anyValue},
    {ZSTD_c_checksumFlag, 0, 1, Rule::anyValue},
    {ZSTD_c_dictIDFlag, 0, 1, Rule::anyValue},
    {ZSTD_c_nbWorkers, 0, 256, Rule::clamped},
    {ZSTD_c_jobSize, 0, 1 << 30, Rule::clamped},
    {ZSTD_c_overlapLog, 0, 9, Rule::clamped},
    {ZSTD_c_rsyncable, 0, 1, Rule::clamped},
    {ZSTD_c_format, 0, 1, Rule::bounded},
    {ZSTD_c_forceMaxWindow, 0, 1, Rule::anyValue},
    {ZSTD_c_forceAttachDict, 0, 3, Rule::bounded},
    {ZSTD_c_literalCompressionMode, 0, 2, Rule::bounded},
    {ZSTD_c_targetCBlockSize, 64, 131072, Rule::boundedZeroOk},
    {ZSTD_c_srcSizeHint, 0, INT_MAX, Rule::boundedZeroOk},
    {ZSTD_c_enableDedicatedDictSearch, 0, 1, Rule::anyValue},
    {ZSTD_c_stableInBuffer, 0, 1, Rule::bounded},
    {ZSTD_c_stableOutBuffer, 0, 1, Rule::bounded},
    {ZSTD_c_blockDelimiters, 0, 1, Rule::bounded},
    {ZSTD_c_validateSequences, 0, 1, Rule::bounded},
    {ZSTD_c_useBlockSplitter, 0, 2, Rule::bounded},
    {ZSTD_c_useRowMatchFinder, 0, 2, Rule::bounded},
    {ZSTD_c_deterministicRefPrefix, 0, 1, Rule::bounded},
    {ZSTD_c_prefetchCDictTables, 0, 2, Rule::bounded},
    {ZSTD_c_enableSeqProducerFallback, 0, 1, Rule::bounded},
    {ZSTD_c_maxBlockSize, 1024, 131072, Rule::boundedZeroOk},
    {ZSTD_c_searchForExternalRepcodes, 0, 2, Rule::bounded},
};

// Linear search that returns a pointer into the static table, or null for an id without a row.
// Callers that pass an id from outside must test for null.
const ParamRow* findParam(ZSTD_cParameter id)
{
    for (const ParamRow& row : kParams)
        if (row.id == id) return &row;
    return nullptr;
}

// ---- default parameter tables ---------------------------------------------------------

struct CParamsRow {
    // The default tables fill these fields by position, with chainLog before hashLog. Swapping two
    // of them would still compile and would silently change the meaning of every row.
    unsigned windowLog, chainLog, hashLog, searchLog, minMatch, targetLength;
    ZSTD_strategy strategy;
};

// One row more than the highest level, because row 0 holds the base settings for negative levels.
constexpr unsigned kLevelRows = ZSTD_MAX_CLEVEL + 1;

// Four source-size classes: above 256 KiB or unknown, up to 256 KiB, up to 128 KiB, up to 16 KiB.
constexpr CParamsRow ZSTD_defaultCParameters[4][kLevelRows] = {
    {
        {19, 12, 13, 1, 6, 1, ZSTD_fast},     {19, 13, 14, 1, 7, 0, ZSTD_fast},
        {20, 15, 16, 1, 6, 0, ZSTD_fast},     {21, 16, 17, 1, 5, 0, ZSTD_dfast},
        {21, 18, 18, 1, 5, 0, ZSTD_dfast},    {21, 18, 19, 3, 5, 2, ZSTD_greedy},
        {21, 18, 19, 3, 5, 4, ZSTD_lazy},     {21, 19, 20, 4, 5, 8, ZSTD_lazy},
        {21, 19, 20, 4, 5, 16, ZSTD_lazy2},   {22, 20, 21, 4, 5, 16, ZSTD_lazy2},
        {22, 21, 22, 5, 5, 16, ZSTD_lazy2},   {22, 21, 22, 6, 5, 16, ZSTD_lazy2},
        {22, 22, 23, 6, 5, 32, ZSTD_lazy2},   {22, 22, 22, 4, 5, 32, ZSTD_btlazy2},
        {22, 22, 23, 5, 5, 32, ZSTD_btlazy2}, {22, 23, 23, 6, 5, 32, ZSTD_btlazy2},
        {22, 22, 22, 5, 5, 48, ZSTD_btopt},   {23, 23, 22, 5, 4, 64, ZSTD_btopt},
        {23, 23, 22, 6, 3, 64, ZSTD_btultra}, {23, 24, 22, 7, 3, 256, ZSTD_btultra2},
        {25, 25, 23, 7, 3, 256, ZSTD_btultra2}, {26, 26, 24, 7, 3, 512, ZSTD_btultra2},
        {27, 27, 25, 9, 3, 999, ZSTD_btultra2},
    },
    {
        {18, 12, 13, 1, 5, 1, ZSTD_fast},      {18, 13, 14, 1, 6, 0, ZSTD_fast},
        {18, 14, 14, 1, 5, 0, ZSTD_dfast},     {18, 16, 16, 1, 4, 0, ZSTD_dfast},
        {18, 16, 17, 3, 5, 2, ZSTD_greedy},    {18, 17, 18, 5, 5, 2, ZSTD_greedy},
        {18, 18, 19, 3, 5, 4, ZSTD_lazy},      {18, 18, 19, 4, 4, 4, ZSTD_lazy},
        {18, 18, 19, 4, 4, 8, ZSTD_lazy2},     {18, 18, 19, 5, 4, 8, ZSTD_lazy2},
        {18, 18, 19, 6, 4, 8, ZSTD_lazy2},     {18, 18, 19, 5, 4, 12, ZSTD_btlazy2},
        {18, 19, 19, 7, 4, 12, ZSTD_btlazy2},  {18, 18, 19, 4, 4, 16, ZSTD_btopt},
        {18, 18, 19, 4, 3, 32, ZSTD_btopt},    {18, 18, 19, 6, 3, 128, ZSTD_btopt},
        {18, 19, 19, 6, 3, 128, ZSTD_btultra}, {18, 19, 19, 8, 3, 256, ZSTD_btultra},
        {18, 19, 19, 6, 3, 128, ZSTD_btultra2}, {18, 19, 19, 8, 3, 256, ZSTD_btultra2},
        {18, 19, 19, 10, 3, 512, ZSTD_btultra2}, {18, 19, 19, 12, 3, 512, ZSTD_btultra2},
        {18, 19, 19, 13, 3, 999, ZSTD_btultra2},
    },
    {
        {17, 12, 12, 1, 5, 1, ZSTD_fast},      {17, 12, 13, 1, 6, 0, ZSTD_fast},
        {17, 13, 15, 1, 5, 0, ZSTD_fast},      {17, 15, 16, 2, 5, 0, ZSTD_dfast},
        {17, 17, 17, 2, 4, 0, ZSTD_dfast},     {17, 16, 17, 3, 4, 2, ZSTD_greedy},
        {17, 16, 17, 3, 4, 4, ZSTD_lazy},      {17, 16, 17, 3, 4, 8, ZSTD_lazy2},
        {17, 16, 17, 4, 4, 8, ZSTD_lazy2},     {17, 16, 17, 5, 4, 8, ZSTD_lazy2},
        {17, 16, 17, 6, 4, 8, ZSTD_lazy2},     {17, 17, 17, 5, 4, 8, ZSTD_btlazy2},
        {17, 18, 17, 7, 4, 12, ZSTD_btlazy2},  {17, 18, 17, 3, 4, 12, ZSTD_btopt},
        {17, 18, 17, 4, 3, 32, ZSTD_btopt},    {17, 18, 17, 6, 3, 256, ZSTD_btopt},
        {17, 18, 17, 6, 3, 128, ZSTD_btultra}, {17, 18, 17, 8, 3, 256, ZSTD_btultra},
        {17, 18, 17, 10, 3, 512, ZSTD_btultra}, {17, 18, 17, 5, 3, 256, ZSTD_btultra2},
        {17, 18, 17, 7, 3, 512, ZSTD_btultra2}, {17, 18, 17, 9, 3, 512, ZSTD_btultra2},
        {17, 18, 17, 11, 3, 999, ZSTD_btultra2},
    },
    {
        {14, 12, 13, 1, 5, 1, ZSTD_fast},      {14, 14, 15, 1, 5, 0, ZSTD_fast},
        {14, 14, 15, 1, 4, 0, ZSTD_fast},      {14, 14, 15, 2, 4, 0, ZSTD_dfast},
        {14, 14, 14, 4, 4, 2, ZSTD_greedy},    {14, 14, 14, 3, 4, 4, ZSTD_lazy},
        {14, 14, 14, 4, 4, 8, ZSTD_lazy2},     {14, 14, 14, 6, 4, 8, ZSTD_lazy2},
        {14, 14, 14, 8, 4, 8, ZSTD_lazy2},     {14, 15, 14, 5, 4, 8, ZSTD_btlazy2},
        {14, 15, 14, 9, 4, 8, ZSTD_btlazy2},   {14, 15, 14, 3, 4, 12, ZSTD_btopt},
        {14, 15, 14, 4, 3, 24, ZSTD_btopt},    {14, 15, 14, 5, 3, 32, ZSTD_btultra},
        {14, 15, 15, 6, 3, 64, ZSTD_btultra},  {14, 15, 15, 7, 3, 256, ZSTD_btultra},
        {14, 15, 15, 5, 3, 48, ZSTD_btultra2}, {14, 15, 15, 6, 3, 128, ZSTD_btultra2},
        {14, 15, 15, 7, 3, 256, ZSTD_btultra2}, {14, 15, 15, 8, 3, 256, ZSTD_btultra2},
        {14, 15, 15, 8, 3, 512, ZSTD_btultra2}, {14, 15, 15, 9, 3, 512, ZSTD_btultra2},
        {14, 15, 15, 10, 3, 999, ZSTD_btultra2},
    },
};

// Also positional: the order must match the members of ZSTD_compressionParameters.
ZSTD_compressionParameters toCParams(const CParamsRow& r)
{
    return {r.windowLog, r.chainLog, r.hashLog, r.searchLog, r.minMatch, r.targetLength, r.strategy};
}

// Computes the size that picks one of the four default tables. It counts the dictionary as input,
// except in attach mode, where the dictionary is ignored here just as in
// ZSTD_adjustCParams_internal.
unsigned long long rowSize(unsigned long long srcSizeHint, size_t dictSize, ZSTD_cParamMode_e mode)
{
    if (mode == ZSTD_cpm_attachDict) dictSize = 0;
    const bool unknown = srcSizeHint == ZSTD_CONTENTSIZE_UNKNOWN;
    // With no dictionary the unknown marker is passed on; being the largest 64-bit value, it
    // selects the table for big inputs. With a dictionary the source is taken to be small: a
    // 10000-byte dictionary gives 10500, which falls in the class up to 16 KiB.
    if (unknown) return dictSize == 0 ? ZSTD_CONTENTSIZE_UNKNOWN : dictSize + 500;
    return srcSizeHint + dictSize;
}

// Returns the log of a span that covers the window and the dictionary together, used to size the
// hash and chain tables. For windowLog 17, a 100000-byte dictionary and a 200000-byte source, the
// span is 231072 bytes and the result is 18.
U32 dictAndWindowLog(U32 windowLog, U64 srcSize, U64 dictSize)
{
    const U64 maxWindowSize = U64(1) << ZSTD_WINDOWLOG_MAX;
    if (dictSize == 0) return windowLog;
    const U64 windowSize = U64(1) << windowLog;
    const U64 dictAndWindowSize = dictSize + windowSize;
    // The window already holds the dictionary and the whole source, so nothing has to be added.
    if (windowSize >= dictSize + srcSize) return windowLog;
    // Besides capping the result, this return keeps the sum below the maximum window, so that the
    // cast to 32 bits below loses nothing.
    if (dictAndWindowSize >= maxWindowSize) return ZSTD_WINDOWLOG_MAX;
    // Rounds up to the next power of two. Subtracting 1 first keeps an exact power at its own log.
    return highbit32(U32(dictAndWindowSize - 1)) + 1;
}

// A range test that relies on the enum order, in which greedy, lazy and lazy2 are neighbours.
bool rowMatchFinderSupported(ZSTD_strategy strategy) { return strategy >= ZSTD_greedy && strategy <= ZSTD_lazy2; }

// Zero in a field means "not set" and keeps the value chosen by level. This also holds for
// targetLength, so a zero there cannot replace a level's nonzero default.
void overrideCParams(ZSTD_compressionParameters* cParams, const ZSTD_compressionParameters* overrides)
{
    if (overrides->windowLog) cParams->windowLog = overrides->windowLog;
    if (overrides->hashLog) cParams->hashLog = overrides->hashLog;
    if (overrides->chainLog) cParams->chainLog = overrides->chainLog;
    if (overrides->searchLog) cParams->searchLog = overrides->searchLog;
    if (overrides->minMatch) cParams->minMatch = overrides->minMatch;
    if (overrides->targetLength) cParams->targetLength = overrides->targetLength;
    if (overrides->strategy) cParams->strategy = overrides->strategy;
}

} // namespace

// Compares with the bounds alone and ignores each row's rule. A zero that the setter would accept
// as "default" is therefore refused here, except for targetLength, whose lower bound is 0. The
// parameters must be fully resolved before this call.
size_t ZSTD_checkCParams(ZSTD_compressionParameters cParams)
{
    // An unsigned value too large for int turns negative in the cast and then fails the lower
    // bound.
    const struct {
        ZSTD_cParameter id;
        int value;
    } values[] = {
        {ZSTD_c_windowLog, int(cParams.windowLog)},   {ZSTD_c_chainLog, int(cParams.chainLog)},
        {ZSTD_c_hashLog, int(cParams.hashLog)},       {ZSTD_c_searchLog, int(cParams.searchLog)},
        {ZSTD_c_minMatch, int(cParams.minMatch)},     {ZSTD_c_targetLength, int(cParams.targetLength)},
        {ZSTD_c_strategy, int(cParams.strategy)},
    };
    for (const auto& v : values) {
        // Used without a null test because the seven ids above all have rows in kParams.
        const ParamRow* row = findParam(v.id);
        RETURN_ERROR_IF(v.value < row->lower || v.value > row->upper, parameterOutOfBound);
    }
    return 0;
}

// Works in two steps: the row's rule first refuses or adjusts the value, then the switch on the id
// stores it. A refused value leaves params unchanged. On success the stored setting is returned,
// which can differ from the argument after clamping or a replaced default.
size_t ZSTD_CCtxParams_setParameter(ZSTD_CCtx_params* params, ZSTD_cParameter param, int value)
{
    const ParamRow* const row = findParam(param);
    RETURN_ERROR_IF(row == nullptr, parameterUnsupported);
    switch (row->rule) {
    case Rule::bounded:
        RETURN_ERROR_IF(value < row->lower || value > row->upper, parameterOutOfBound);
        break;
    case Rule::boundedZeroOk:
        // Zero passes even when it lies below the lower bound and is stored as zero. For the
        // compression parameters, overrideCParams later skips it, so the level's value stays in
        // force.
        RETURN_ERROR_IF(value != 0 && (value < row->lower || value > row->upper), parameterOutOfBound);
        break;
    case Rule::clamped:
        // Out-of-range requests succeed with the nearest bound: 300 workers become 256.
        if (value < row->lower) value = row->lower;
        if (value > row->upper) value = row->upper;
        break;
    // Nothing is changed here. The cases below that belong to this rule reduce the value
    // themselves by comparing it with zero.
    case Rule::anyValue:
        break;
    }

    switch (param) {
    case ZSTD_c_format:
        // The casts to enum types in this switch depend on the bounds check above, which limits
        // the value to the range given in kParams.
        params->format = ZSTD_format_e(value);
        return size_t(params->format);
    case ZSTD_c_compressionLevel:
        params->compressionLevel = value == 0 ? ZSTD_CLEVEL_DEFAULT : value;
        // Error codes are very large size_t values, so a negative level cast directly would look
        // like an error. Negative levels report 0 instead, while the real level is kept in params.
        return params->compressionLevel >= 0 ? size_t(params->compressionLevel) : 0;
    case ZSTD_c_windowLog:
        params->cParams.windowLog = unsigned(value);
        return params->cParams.windowLog;
    case ZSTD_c_hashLog:
        params->cParams.hashLog = unsigned(value);
        return params->cParams.hashLog;
    case ZSTD_c_chainLog:
        params->cParams.chainLog = unsigned(value);
        return params->cParams.chainLog;
    case ZSTD_c_searchLog:
        params->cParams.searchLog = unsigned(value);
        return params->cParams.searchLog;
    case ZSTD_c_minMatch:
        params->cParams.minMatch = unsigned(value);
        return params->cParams.minMatch;
    case ZSTD_c_targetLength:
        params->cParams.targetLength = unsigned(value);
        return params->cParams.targetLength;
    case ZSTD_c_strategy:
        params->cParams.strategy = ZSTD_strategy(value);
        return unsigned(params->cParams.strategy);
    case ZSTD_c_contentSizeFlag:
        params->fParams.contentSizeFlag = value != 0;
        return size_t(params->fParams.contentSizeFlag);
    case ZSTD_c_checksumFlag:
        params->fParams.checksumFlag = value != 0;
        return size_t(params->fParams.checksumFlag);
    case ZSTD_c_dictIDFlag:
        // The field has the opposite sense of the parameter, so the value is inverted when stored
        // and inverted again for the return.
        params->fParams.noDictIDFlag = value == 0;
        return size_t(!params->fParams.noDictIDFlag);
    case ZSTD_c_forceMaxWindow:
        params->forceWindow = value != 0;
        return size_t(params->forceWindow);
    case ZSTD_c_forceAttachDict:
        params->attachDictPref = ZSTD_dictAttachPref_e(value);
        return size_t(params->attachDictPref);
    case ZSTD_c_literalCompressionMode:
        params->literalCompressionMode = ZSTD_paramSwitch_e(value);
        return size_t(params->literalCompressionMode);
    case ZSTD_c_nbWorkers:
        params->nbWorkers = value;
        return size_t(params->nbWorkers);
    case ZSTD_c_jobSize:
        // Nonzero job sizes are raised to at least 512 KiB, so 1000 becomes 524288. Zero is left
        // alone so that it stays distinguishable from an explicit size.
        if (value != 0 && value < (1 << 19)) value = 1 << 19;
        params->jobSize = size_t(value);
        return params->jobSize;
    case ZSTD_c_overlapLog:
        params->overlapLog = value;
        return size_t(params->overlapLog);
    case ZSTD_c_rsyncable:
        params->rsyncable = value;
        return size_t(params->rsyncable);
    case ZSTD_c_enableDedicatedDictSearch:
        params->enableDedicatedDictSearch = value != 0;
        return size_t(params->enableDedicatedDictSearch);
    case ZSTD_c_enableLongDistanceMatching:
        params->ldmParams.enableLdm = ZSTD_paramSwitch_e(value);
        return size_t(params->ldmParams.enableLdm);
    case ZSTD_c_ldmHashLog:
        params->ldmParams.hashLog = U32(value);
        return params->ldmParams.hashLog;
    case ZSTD_c_ldmMinMatch:
        params->ldmParams.minMatchLength = U32(value);
        return params->ldmParams.minMatchLength;
    case ZSTD_c_ldmBucketSizeLog:
        params->ldmParams.bucketSizeLog = U32(value);
        return params->ldmParams.bucketSizeLog;
    case ZSTD_c_ldmHashRateLog:
        params->ldmParams.hashRateLog = U32(value);
        return params->ldmParams.hashRateLog;
    case ZSTD_c_targetCBlockSize:
        params->targetCBlockSize = size_t(value);
        return params->targetCBlockSize;
    case ZSTD_c_srcSizeHint:
        params->srcSizeHint = value;
        return size_t(params->srcSizeHint);
    case ZSTD_c_stableInBuffer:
        params->inBufferMode = ZSTD_bufferMode_e(value);
        return size_t(params->inBufferMode);
    case ZSTD_c_stableOutBuffer:
        params->outBufferMode = ZSTD_bufferMode_e(value);
        return size_t(params->outBufferMode);
    case ZSTD_c_blockDelimiters:
        params->blockDelimiters = value;
        return size_t(params->blockDelimiters);
    case ZSTD_c_validateSequences:
        params->validateSequences = value;
        return size_t(params->validateSequences);
    case ZSTD_c_useBlockSplitter:
        params->useBlockSplitter = ZSTD_paramSwitch_e(value);
        return size_t(params->useBlockSplitter);
    case ZSTD_c_useRowMatchFinder:
        params->useRowMatchFinder = ZSTD_paramSwitch_e(value);
        return size_t(params->useRowMatchFinder);
    case ZSTD_c_deterministicRefPrefix:
        params->deterministicRefPrefix = value != 0;
        return size_t(params->deterministicRefPrefix);
    case ZSTD_c_prefetchCDictTables:
        params->prefetchCDictTables = ZSTD_paramSwitch_e(value);
        return size_t(params->prefetchCDictTables);
    case ZSTD_c_enableSeqProducerFallback:
        params->enableMatchFinderFallback = value;
        return size_t(params->enableMatchFinderFallback);
    case ZSTD_c_maxBlockSize:
        params->maxBlockSize = size_t(value);
        return params->maxBlockSize;
    case ZSTD_c_searchForExternalRepcodes:
        params->searchForExternalRepcodes = ZSTD_paramSwitch_e(value);
        return size_t(params->searchForExternalRepcodes);
    }
    return ZSTD_ERROR(parameterUnsupported);
}

// Fits the parameters to the input and returns the changed copy. The order matters: the window is
// shrunk first, the hash and chain logs are then derived from it, and the window minimum and the
// limits for tagged tables come last. Apart from that window minimum, the steps only lower values.
ZSTD_compressionParameters ZSTD_adjustCParams_internal(ZSTD_compressionParameters cPar,
                                                       unsigned long long srcSize, size_t dictSize,
                                                       ZSTD_cParamMode_e mode, ZSTD_paramSwitch_e useRowMatchFinder)
{
    const U64 minSrcSize = 513;
    const U64 maxWindowResize = U64(1) << (ZSTD_WINDOWLOG_MAX - 1);
    switch (mode) {
    case ZSTD_cpm_unknown:
    case ZSTD_cpm_noAttachDict:
        break;
    case ZSTD_cpm_createCDict:
        // A dictionary prepared for sources of unknown size is sized for small ones. A 10000-byte
        // dictionary then counts as 10513 bytes in total, which gives a window log of at most 14.
        if (dictSize && srcSize == ZSTD_CONTENTSIZE_UNKNOWN) srcSize = minSrcSize;
        break;
    case ZSTD_cpm_attachDict:
        // Clearing the size here keeps an attached dictionary out of both the window and the table
        // calculations below.
        dictSize = 0;
        break;
    }

    // Small inputs: shrink the window to the input.
    if (srcSize <= maxWindowResize && dictSize <= maxWindowResize) {
        const U32 tSize = U32(srcSize + dictSize);
        const U32 hashSizeMin = 1u << ZSTD_HASHLOG_MIN;
        // The log is rounded up, so 100000 bytes give 17 and a windowLog of 21 drops to 17. Totals
        // below hashSizeMin take the fixed minimum, which also keeps an empty input from reaching
        // tSize - 1 and wrapping around.
        const U32 srcLog = tSize < hashSizeMin ? ZSTD_HASHLOG_MIN : highbit32(tSize - 1) + 1;
        if (cPar.windowLog > srcLog) cPar.windowLog = srcLog;
    }
    // The tables are cut only for a known source size, since an unknown one might still fill them.
    if (srcSize != ZSTD_CONTENTSIZE_UNKNOWN) {
        const U32 dawLog = dictAndWindowLog(cPar.windowLog, srcSize, dictSize);
        const U32 cycleLog = ZSTD_cycleLog(cPar.chainLog, cPar.strategy);
        // The hash table may have up to twice as many entries as the span has positions; more
        // would be wasted memory.
        if (cPar.hashLog > dawLog + 1) cPar.hashLog = dawLog + 1;
        // Subtracts the excess instead of assigning dawLog, because binary-tree strategies use two
        // chain entries per position and their cycle log is one below chainLog. With dawLog 17 and
        // a tree chainLog of 22, the cycle log is 21, the excess 4 and the new chainLog 18.
        if (cycleLog > dawLog) cPar.chainLog -= (cycleLog - dawLog);
    }
    // Applied after the table sizes are set, so raising a tiny window to the format's minimum does
    // not enlarge the tables.
    if (cPar.windowLog < ZSTD_WINDOWLOG_ABSOLUTEMIN) cPar.windowLog = ZSTD_WINDOWLOG_ABSOLUTEMIN;

    // Tables of a dictionary for the fast strategies store tagged (24-bit) positions.
    if (mode == ZSTD_cpm_createCDict && (cPar.strategy == ZSTD_fast || cPar.strategy == ZSTD_dfast)) {
        // The tag takes part of a 32-bit entry, which leaves 24 bits and limits both logs to 24.
        const U32 maxShortCacheHashLog = 32 - ZSTD_ROW_HASH_TAG_BITS;
        if (cPar.hashLog > maxShortCacheHashLog) cPar.hashLog = maxShortCacheHashLog;
        if (cPar.chainLog > maxShortCacheHashLog) cPar.chainLog = maxShortCacheHashLog;
    }

    // The final choice is not known yet, so auto is treated as enabled and the hash log is capped
    // in case the row finder is used. Only the local copy changes; ZSTD_resolveRowMatchFinderMode
    // makes the real decision.
    if (useRowMatchFinder == ZSTD_ps_auto) useRowMatchFinder = ZSTD_ps_enable;
    if (useRowMatchFinder == ZSTD_ps_enable && rowMatchFinderSupported(cPar.strategy)) {
        // Rows have 16, 32 or 64 entries, so the row log is held between 4 and 6.
        const U32 rowLog = cPar.searchLog < 4 ? 4 : cPar.searchLog > 6 ? 6 : cPar.searchLog;
        const U32 maxRowHashLog = 32 - ZSTD_ROW_HASH_TAG_BITS;
        // The hash selects a row, not a single entry, so the limit grows by the row log. With
        // searchLog 5 the hash log may reach 24 + 5 = 29.
        const U32 maxHashLog = maxRowHashLog + rowLog;
        if (cPar.hashLog > maxHashLog) cPar.hashLog = maxHashLog;
    }
    return cPar;
}

ZSTD_compressionParameters ZSTD_getCParams_internal(int compressionLevel, unsigned long long srcSizeHint,
                                                    size_t dictSize, ZSTD_cParamMode_e mode)
{
    const U64 rSize = rowSize(srcSizeHint, dictSize, mode);
    // Each passed limit adds one, and a size under a small limit also passes the larger ones. So
    // 100000 bytes give 1 + 1 + 0 = 2, exactly 16 KiB gives 3, and an unknown size gives 0.
    const U32 tableID = (rSize <= 256 * 1024) + (rSize <= 128 * 1024) + (rSize <= 16 * 1024);
    int row;
    // Zero means the default level, not row 0, which is reserved for negative levels. Levels above
    // the maximum use the last row, so the index always stays inside the table.
    if (compressionLevel == 0) row = ZSTD_CLEVEL_DEFAULT;
    else if (compressionLevel < 0) row = 0;
    else if (compressionLevel > ZSTD_MAX_CLEVEL) row = ZSTD_MAX_CLEVEL;
    else row = compressionLevel;

    ZSTD_compressionParameters cp = toCParams(ZSTD_defaultCParameters[tableID][row]);
    if (compressionLevel < 0) {
        // Negative levels share row 0 and differ only in targetLength, which the fast strategy
        // uses as its acceleration: level -5 stores 5. Clamping first also keeps the negation from
        // overflowing for the smallest int.
        const int clampedLevel = compressionLevel < ZSTD_MIN_CLEVEL ? ZSTD_MIN_CLEVEL : compressionLevel;
        cp.targetLength = unsigned(-clampedLevel);
    }
    return ZSTD_adjustCParams_internal(cp, srcSizeHint, dictSize, mode, ZSTD_ps_auto);
}

// Settings are applied in rising priority: the level's defaults, the long-distance window, then
// the caller's explicit values. The final adjustment still applies to all of them, so an explicit
// windowLog of 25 shrinks to 10 for a known 1000-byte source without a dictionary.
ZSTD_compressionParameters ZSTD_getCParamsFromCCtxParams(const ZSTD_CCtx_params* params,
                                                         unsigned long long srcSizeHint, size_t dictSize,
                                                         ZSTD_cParamMode_e mode)
{
    // The hint stands in only when the real size is unknown, and a hint of 0 means that none was
    // given.
    if (srcSizeHint == ZSTD_CONTENTSIZE_UNKNOWN && params->srcSizeHint > 0)
        srcSizeHint = static_cast<unsigned long long>(params->srcSizeHint);
    ZSTD_compressionParameters cParams =
        ZSTD_getCParams_internal(params->compressionLevel, srcSizeHint, dictSize, mode);
    // Must come before the overrides so that an explicit windowLog wins. Auto mode does not widen
    // the window here.
    if (params->ldmParams.enableLdm == ZSTD_ps_enable) cParams.windowLog = ZSTD_LDM_DEFAULT_WINDOW_LOG;
    overrideCParams(&cParams, &params->cParams);
    // A second adjustment is needed because the two steps above can undo the first, and because
    // this one uses the caller's row finder mode instead of auto.
    return ZSTD_adjustCParams_internal(cParams, srcSizeHint, dictSize, mode, params->useRowMatchFinder);
}

// An explicit mode is returned unchanged, even for a strategy outside the supported range. Auto
// enables the row finder only for greedy to lazy2 with a window above 16 KiB. It should see the
// final parameters, as adjustment can shrink windowLog and flip the answer.
ZSTD_paramSwitch_e ZSTD_resolveRowMatchFinderMode(ZSTD_paramSwitch_e mode, const ZSTD_compressionParameters* cParams)
{
    if (mode != ZSTD_ps_auto) return mode;
    if (!rowMatchFinderSupported(cParams->strategy)) return ZSTD_ps_disable;
    return cParams->windowLog > 14 ? ZSTD_ps_enable : ZSTD_ps_disable;
}

ZSTD_paramSwitch_e ZSTD_resolveBlockSplitterMode(ZSTD_paramSwitch_e mode, const ZSTD_compressionParameters* cParams)
{
    if (mode != ZSTD_ps_auto) return mode;
    // In the table for large inputs, level 16 (btopt, windowLog 22) turns the splitter on, while
    // level 15 (btlazy2) leaves it off. The class up to 16 KiB has windowLog 14 throughout, so its
    // defaults leave it off at every level.
    return (cParams->strategy >= ZSTD_btopt && cParams->windowLog >= 17) ? ZSTD_ps_enable : ZSTD_ps_disable;
}

ZSTD_paramSwitch_e ZSTD_resolveEnableLdm(ZSTD_paramSwitch_e mode, const ZSTD_compressionParameters* cParams)
{
    if (mode != ZSTD_ps_auto) return mode;
    // Needs a window of at least 128 MiB. Among the defaults only level 22 of the large-input
    // table reaches windowLog 27; level 21 stops at 26.
    return (cParams->strategy >= ZSTD_btopt && cParams->windowLog >= 27) ? ZSTD_ps_enable : ZSTD_ps_disable;
}

} // namespace zstd_compress

// An id without a row is reported through the error field, with both bounds set to 0, so callers
// must check that field first. The setter may accept more than this range: windowLog reports 10 to
// 31, yet 0 is also taken as "default".
ZSTD_bounds ZSTD_cParam_getBounds(ZSTD_cParameter param)
{
    const zstd_compress::ParamRow* const row = zstd_compress::findParam(param);
    if (row == nullptr) return {ZSTD_ERROR(parameterUnsupported), 0, 0};
    return {0, row->lower, row->upper};
}
