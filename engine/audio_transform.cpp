// CAudioTransform, the engine half: filter design, gain, processing with the
// snapshot block rotation, and the time-aligned readout. The parameter
// interface and the persisted state live in params/.
#include "audio_transform.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Entries that a block may hold: its byte size must fit the platform's size
// type and the count its 32-bit field.
constexpr uint64_t kMaxSnapshotEntries =
    ((SIZE_MAX - offsetof(LevelSnapshotBlock, entries)) / sizeof(LevelSnapshotEntry)) < 0x7FFFFFFFull
        ? (SIZE_MAX - offsetof(LevelSnapshotBlock, entries)) / sizeof(LevelSnapshotEntry)
        : 0x7FFFFFFFull;

// The gain of an adjustment, held to the meter's range of -12..+12 dB as
// every way into the parameters holds it: so a readout multiplies its entries
// (finite, at most FLT_MAX) by at most 3.98, and no level can overflow.
double RangeGain(double adjustDb) {
    constexpr double kMinDb = -12.0, kMaxDb = 12.0;
    return AdjustmentGain(adjustDb < kMinDb ? kMinDb : adjustDb > kMaxDb ? kMaxDb : adjustDb);
}

class EngineLock {
public:
    explicit EngineLock(CRITICAL_SECTION* p) : m_p(p) { EnterCriticalSection(m_p); }
    ~EngineLock() { LeaveCriticalSection(m_p); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

private:
    CRITICAL_SECTION* m_p;
};

}  // namespace

CAudioTransform::CAudioTransform(IUnknown* /*pUnkOuter*/, HRESULT* /*phr*/)
    : m_params{0.0},
      m_bParamsChanged(1),
      m_bDirty(0),
      m_bGainValid(0),
      m_notify{{nullptr, 0}, {nullptr, 0}},
      m_pFormat(nullptr),
      m_gain(1.0),
      m_filterState{},
      m_statePos(0),
      m_section1{},
      m_section2{},
      m_pOldestBlock(nullptr),
      m_pMiddleBlock(nullptr),
      m_pNewestBlock(nullptr),
      m_counterFrequency(0) {
    InitializeCriticalSection(&m_lock);
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency)) {
        m_counterFrequency = frequency.QuadPart;
    }
}

CAudioTransform::~CAudioTransform() {
    SaveUserDefault();
    // Virtual calls from here reach this class's own FreeSnapshotBlock.
    FreeSnapshotBlocks();
    DeleteCriticalSection(&m_lock);
}

BOOL CAudioTransform::TakeParams(MeterParams* pParams) {
    EngineLock lock(&m_lock);
    *pParams = m_params;
    const BOOL changed = m_bParamsChanged;
    m_bParamsChanged = 0;
    return changed;
}

void CAudioTransform::ClearFilterState() {
    std::memset(m_filterState, 0, sizeof m_filterState);
    m_statePos = 0;
}

HRESULT CAudioTransform::DesignFilter(const WAVEFORMATEX* pFormat) {
    if (!pFormat) {
        return E_POINTER;
    }
    uint32_t rate;
    {
        EngineLock lock(&m_lock);
        m_pFormat = pFormat;
        rate = pFormat->nSamplesPerSec;
    }
    // A rate of 0 gives all-zero sections: the engine stays idle until a
    // usable format is designed, and nothing divides by zero.
    const BallisticsDesign design = DesignBallistics(rate);
    m_section1 = design.section1;
    m_section2 = design.section2;
    MeterParams params;
    TakeParams(&params);  // the flag is taken and not looked at
    ClearFilterState();
    EngineLock lock(&m_lock);
    m_gain = RangeGain(params.adjust);
    m_bGainValid = 1;
    return S_OK;
}

HRESULT CAudioTransform::ApplyParams(const MeterParams* pParams, int keepState) {
    if (!pParams) {
        return E_POINTER;
    }
    if (std::isnan(pParams->adjust)) {
        return E_INVALIDARG;  // a NaN gain would poison every level
    }
    if (!keepState) {
        ClearFilterState();
    }
    EngineLock lock(&m_lock);
    m_gain = RangeGain(pParams->adjust);
    m_bGainValid = 1;
    return S_OK;
}

void CAudioTransform::RefreshGain(bool mayReset) {
    bool reset = false;
    {
        EngineLock lock(&m_lock);
        MeterParams params;
        const BOOL changed = TakeParams(&params);
        if (changed || !m_bGainValid) {
            m_gain = RangeGain(params.adjust);
            m_bGainValid = 1;
            reset = mayReset;
        }
    }
    // The ring belongs to the streaming side; it is cleared outside the lock.
    if (reset) {
        ClearFilterState();
    }
}

LONGLONG CAudioTransform::ReadCounter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

LevelSnapshotBlock* CAudioTransform::AllocateSnapshotBlock(LONG entryCount) {
    if (entryCount < 0 || uint64_t(entryCount) > kMaxSnapshotEntries) {
        return nullptr;
    }
    SIZE_T bytes = offsetof(LevelSnapshotBlock, entries) + SIZE_T(entryCount) * sizeof(LevelSnapshotEntry);
    if (bytes < sizeof(LevelSnapshotBlock)) {
        bytes = sizeof(LevelSnapshotBlock);
    }
    auto* block = static_cast<LevelSnapshotBlock*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
    if (block) {
        block->entryCount = entryCount;
    }
    return block;
}

void CAudioTransform::FreeSnapshotBlock(LevelSnapshotBlock* pBlock) {
    HeapFree(GetProcessHeap(), 0, pBlock);
}

HRESULT CAudioTransform::ProcessPcm16(ProcessMode mode, const short* pSamples, int* pFrameCount) {
    return ProcessBuffer(mode, pSamples, true, pFrameCount);
}

HRESULT CAudioTransform::ProcessFloat32(ProcessMode mode, const float* pSamples, int* pFrameCount) {
    return ProcessBuffer(mode, pSamples, false, pFrameCount);
}

HRESULT CAudioTransform::ProcessBuffer(ProcessMode mode, const void* pSamples, bool pcm16, int* pFrameCount) {
    if (!pFrameCount) {
        return E_POINTER;
    }
    const HRESULT result = mode == Tail ? S_FALSE : S_OK;
    const int frameArg = *pFrameCount;
    uint32_t channels = 0;
    uint32_t rate = 0;
    {
        EngineLock lock(&m_lock);
        if (!m_pFormat) {
            return result;  // no format yet: nothing to meter, nothing touched
        }
        channels = m_pFormat->nChannels;
        rate = m_pFormat->nSamplesPerSec;
    }
    // A negative count meters nothing; it is handed back as it came.
    const uint32_t frames = frameArg > 0 ? uint32_t(frameArg) : 0u;
    if (!pSamples && frames != 0 && channels != 0) {
        return E_POINTER;
    }

    RefreshGain(mode == Discontinuity);
    const uint32_t entryCount = SnapshotEntryCount(frames, rate);
    const LONGLONG t0 = ReadCounter();
    LevelSnapshotBlock* block =
        entryCount <= kMaxSnapshotEntries ? AllocateSnapshotBlock(LONG(entryCount)) : nullptr;

    // Without a block the envelope still follows the audio; only this
    // buffer's snapshots are lost.
    const EnvelopeJob job = {&m_section1, &m_section2, m_filterState, &m_statePos,
                             frames, channels, rate,
                             block ? block->entries : nullptr, block ? entryCount : 0u};
    if (pcm16) {
        RunEnvelopePcm16(job, static_cast<const int16_t*>(pSamples));
    } else {
        RunEnvelopeFloat32(job, static_cast<const float*>(pSamples));
    }

    if (block) {
        EngineLock lock(&m_lock);
        if (m_pOldestBlock) {
            FreeSnapshotBlock(m_pOldestBlock);
        }
        m_pOldestBlock = m_pMiddleBlock;
        m_pMiddleBlock = m_pNewestBlock;
        m_pNewestBlock = block;
        if (m_pOldestBlock) {
            m_pOldestBlock->stamp = t0;
        }
    }
    // When no block could be had the slots are left as they are: the readout
    // keeps showing the oldest block, which stays valid and stamped.
    *pFrameCount = frameArg;
    return result;
}

HRESULT CAudioTransform::FreeSnapshotBlocks() {
    EngineLock lock(&m_lock);
    LevelSnapshotBlock** slots[] = {&m_pOldestBlock, &m_pMiddleBlock, &m_pNewestBlock};
    for (LevelSnapshotBlock** slot : slots) {
        if (*slot) {
            FreeSnapshotBlock(*slot);
            *slot = nullptr;
        }
    }
    return S_OK;
}

STDMETHODIMP CAudioTransform::GetLevels(double* pLeft, double* pRight) {
    if (!pLeft || !pRight) {
        return E_POINTER;
    }
    // Read before the lock, so waiting for it does not delay the moment.
    const LONGLONG now = ReadCounter();
    EngineLock lock(&m_lock);
    const LevelSnapshotBlock* block = m_pOldestBlock;
    if (!block) {
        *pLeft = 0.0;
        *pRight = 0.0;
        return S_OK;
    }
    RefreshGain(false);
    // Wrapping difference: a stamp after `now` gives a small negative value.
    const int64_t elapsed = int64_t(uint64_t(now) - uint64_t(block->stamp));
    const int32_t index = ReadoutIndex(elapsed, m_counterFrequency, block->entryCount);
    if (index < 0) {
        // A buffer without frames left a block without entries.
        *pLeft = 0.0;
        *pRight = 0.0;
        return S_OK;
    }
    // Finite: the kernel keeps every entry within 0..FLT_MAX, whatever the
    // samples (a NaN or an infinity is metered as full scale), and the gain
    // within +-12 dB.
    *pLeft = double(block->entries[index].left) * m_gain;
    *pRight = double(block->entries[index].right) * m_gain;
    return S_OK;
}
