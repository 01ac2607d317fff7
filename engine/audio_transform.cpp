// CAudioTransform, the engine half: filter design, gain, processing with the
// snapshot block rotation, and the time-aligned readout. The parameter
// interface and the persisted state live in params/.
#include "audio_transform.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "critical_section.h"

namespace {

// What the allocator hands out: the block, and before it the room it has,
// which a reused block's entry count no longer tells.
struct SnapshotBlockRecord {
    LONG room;  // entries
    LevelSnapshotBlock block;
};

constexpr SIZE_T kRecordHeader = offsetof(SnapshotBlockRecord, block) + offsetof(LevelSnapshotBlock, entries);

// Entries that a block may hold: its byte size must fit the platform's size
// type and the count its 32-bit field.
constexpr uint64_t kMaxSnapshotEntries =
    ((SIZE_MAX - kRecordHeader) / sizeof(LevelSnapshotEntry)) < 0x7FFFFFFFull
        ? (SIZE_MAX - kRecordHeader) / sizeof(LevelSnapshotEntry)
        : 0x7FFFFFFFull;

// Blocks are reused up to this many entries (4.3 s of audio at any rate, 2 KiB):
// larger ones, rare, are made to measure and freed when they drop out, so a
// single long buffer does not keep its memory until the filter stops.
constexpr uint32_t kReusedEntries = 256;

SnapshotBlockRecord* RecordOf(LevelSnapshotBlock* block) {
    return reinterpret_cast<SnapshotBlockRecord*>(reinterpret_cast<char*>(block) -
                                                  offsetof(SnapshotBlockRecord, block));
}

LONG RoomOf(LevelSnapshotBlock* block) { return RecordOf(block)->room; }

// The gain of an adjustment, held to the meter's range of -12..+12 dB as
// every way into the parameters holds it: so a readout multiplies its entries
// (finite, at most FLT_MAX) by at most 3.98, and no level can overflow.
double RangeGain(double adjustDb) {
    constexpr double kMinDb = -12.0, kMaxDb = 12.0;
    return AdjustmentGain(adjustDb < kMinDb ? kMinDb : adjustDb > kMaxDb ? kMaxDb : adjustDb);
}

// True when each of the count entries reads, times the gain, as levels do,
// bit for bit.
bool BlockReadsAs(const LevelSnapshotEntry* entries, LONG count, double gain, const double (&levels)[2]) {
    for (LONG i = 0; i < count; ++i) {
        const double read[2] = {double(entries[i].left) * gain, double(entries[i].right) * gain};
        if (std::memcmp(read, levels, sizeof read) != 0) {
            return false;
        }
    }
    return true;
}

// Tells the watcher, once. Posted, never sent, as the change notices are: no
// thread waits for a page's. A page ends its watch before its window goes.
void Wake(LevelWatcher& w) {
    if (w.hwnd) {
        PostMessageA(w.hwnd, w.msg, 0, 0);
        w.hwnd = nullptr;
    }
}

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
      m_counterFrequency(0),
      m_pSpareBlock(nullptr),
      m_blockRoom(0),
      m_countedFrames(0),
      m_countedRate(0),
      m_countedEntries(SnapshotEntryCount(0, 0)),
      m_watchers{} {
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
    CAutoLock lock(&m_lock);
    return TakeParamsLocked(pParams);
}

BOOL CAudioTransform::TakeParamsLocked(MeterParams* pParams) {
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
        CAutoLock lock(&m_lock);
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
    CAutoLock lock(&m_lock);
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
    CAutoLock lock(&m_lock);
    m_gain = RangeGain(pParams->adjust);
    m_bGainValid = 1;
    WakeWatchersLocked();
    return S_OK;
}

// True when the gain was recomputed.
bool CAudioTransform::RefreshGainLocked() {
    MeterParams params;
    const BOOL changed = TakeParamsLocked(&params);
    if (changed || !m_bGainValid) {
        m_gain = RangeGain(params.adjust);
        m_bGainValid = 1;
        return true;
    }
    return false;
}

void CAudioTransform::RefreshGain(bool mayReset) {
    bool reset = false;
    {
        CAutoLock lock(&m_lock);
        reset = RefreshGainLocked() && mayReset;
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
    SIZE_T bytes = kRecordHeader + SIZE_T(entryCount) * sizeof(LevelSnapshotEntry);
    if (bytes < sizeof(SnapshotBlockRecord)) {
        bytes = sizeof(SnapshotBlockRecord);
    }
    auto* record = static_cast<SnapshotBlockRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
    if (!record) {
        return nullptr;
    }
    record->room = entryCount;
    record->block.entryCount = entryCount;
    return &record->block;
}

void CAudioTransform::FreeSnapshotBlock(LevelSnapshotBlock* pBlock) {
    if (pBlock) {
        HeapFree(GetProcessHeap(), 0, RecordOf(pBlock));
    }
}

HRESULT CAudioTransform::ProcessPcm16(ProcessMode mode, const short* pSamples, int* pFrameCount) {
    return ProcessBuffer(mode, pSamples, true, pFrameCount);
}

HRESULT CAudioTransform::ProcessFloat32(ProcessMode mode, const float* pSamples, int* pFrameCount) {
    return ProcessBuffer(mode, pSamples, false, pFrameCount);
}

uint32_t CAudioTransform::EntryCountOf(uint32_t frames, uint32_t rate) {
    if (frames != m_countedFrames || rate != m_countedRate) {
        m_countedFrames = frames;
        m_countedRate = rate;
        m_countedEntries = SnapshotEntryCount(frames, rate);
    }
    return m_countedEntries;
}

// A block for this buffer's entries, unstamped: the spare if it has room,
// else one from the allocator (null when none can be had). A fresh block is
// zero-filled; a reused one is zeroed past this buffer's entries only: the
// kernel writes the entries from the first on and the call zeroes any it
// leaves, so a block reads as a fresh one without a pass over its entries
// before every buffer. New blocks get room for the most entries
// seen since the blocks were last freed, so after the first buffers of a
// stream the spare fits every buffer. Streaming side, no lock.
LevelSnapshotBlock* CAudioTransform::TakeBlock(uint32_t entryCount) {
    if (entryCount > kMaxSnapshotEntries) {
        return nullptr;
    }
    LONG room = LONG(entryCount);
    if (entryCount <= kReusedEntries) {
        if (room > m_blockRoom) {
            m_blockRoom = room;
        }
        room = m_blockRoom;
        if (m_pSpareBlock && RoomOf(m_pSpareBlock) < room) {
            FreeSnapshotBlock(m_pSpareBlock);  // outgrown
            m_pSpareBlock = nullptr;
        }
        if (LevelSnapshotBlock* block = m_pSpareBlock) {
            m_pSpareBlock = nullptr;
            // What its last buffer wrote beyond this one's entries.
            if (block->entryCount > LONG(entryCount)) {
                std::memset(block->entries + entryCount, 0,
                            SIZE_T(block->entryCount - LONG(entryCount)) * sizeof(LevelSnapshotEntry));
            }
            block->stamp = 0;
            block->entryCount = LONG(entryCount);
            return block;
        }
    }
    LevelSnapshotBlock* block = AllocateSnapshotBlock(room);
    if (block) {
        block->entryCount = LONG(entryCount);
    }
    return block;
}

HRESULT CAudioTransform::ProcessBuffer(ProcessMode mode, const void* pSamples, bool pcm16, int* pFrameCount) {
    if (!pFrameCount) {
        return E_POINTER;
    }
    const HRESULT result = mode == Tail ? S_FALSE : S_OK;
    const int frameArg = *pFrameCount;
    // The format is written under the lock by the thread that also streams
    // (a pin's type, the host's StartProcessing) or while nothing streams,
    // so the streaming side reads it as it reads the sections.
    const WAVEFORMATEX* format = m_pFormat;
    if (!format) {
        return result;  // no format yet: nothing to meter, nothing touched
    }
    const uint32_t channels = format->nChannels;
    const uint32_t rate = format->nSamplesPerSec;
    // A negative count meters nothing; it is handed back as it came.
    const uint32_t frames = frameArg > 0 ? uint32_t(frameArg) : 0u;
    if (!pSamples && frames != 0 && channels != 0) {
        return E_POINTER;
    }

    // Only a discontinuity needs the flag before the frames, to know whether
    // the state is cleared; other buffers take it with the rotation, in the
    // call's one locked step.
    const bool flagFirst = mode == Discontinuity;
    if (flagFirst) {
        RefreshGain(true);
    }
    const uint32_t entryCount = EntryCountOf(frames, rate);
    const LONGLONG t0 = ReadCounter();
    LevelSnapshotBlock* block = TakeBlock(entryCount);

    // Without a block the envelope still follows the audio; only this
    // buffer's snapshots are lost.
    const EnvelopeJob job = {&m_section1, &m_section2, m_filterState, &m_statePos,
                             frames, channels, rate,
                             block ? block->entries : nullptr, block ? entryCount : 0u};
    const uint32_t written = pcm16 ? RunEnvelopePcm16(job, static_cast<const int16_t*>(pSamples))
                                   : RunEnvelopeFloat32(job, static_cast<const float*>(pSamples));
    // Entries no tick reached (no channels, a rate under 60 Hz) read 0.0.
    if (block && written < entryCount) {
        std::memset(block->entries + written, 0, SIZE_T(entryCount - written) * sizeof(LevelSnapshotEntry));
    }

    LevelSnapshotBlock* dropped = nullptr;
    {
        CAutoLock lock(&m_lock);
        if (!flagFirst) {
            RefreshGainLocked();
        }
        if (block) {
            dropped = m_pOldestBlock;
            m_pOldestBlock = m_pMiddleBlock;
            m_pMiddleBlock = m_pNewestBlock;
            m_pNewestBlock = block;
            if (m_pOldestBlock) {
                m_pOldestBlock->stamp = t0;
            }
            WakeWatchersIfMovedLocked();
        }
    }
    // When no block could be had the slots are left as they are: the readout
    // keeps showing the oldest block, which stays valid and stamped. A block
    // no reader can reach any more is kept for the next buffer, or freed
    // outside the lock.
    if (dropped) {
        if (!m_pSpareBlock && RoomOf(dropped) == m_blockRoom) {
            m_pSpareBlock = dropped;
        } else {
            FreeSnapshotBlock(dropped);
        }
    }
    *pFrameCount = frameArg;
    return result;
}

HRESULT CAudioTransform::FreeSnapshotBlocks() {
    CAutoLock lock(&m_lock);
    LevelSnapshotBlock** slots[] = {&m_pOldestBlock, &m_pMiddleBlock, &m_pNewestBlock, &m_pSpareBlock};
    for (LevelSnapshotBlock** slot : slots) {
        if (*slot) {
            FreeSnapshotBlock(*slot);
            *slot = nullptr;
        }
    }
    m_blockRoom = 0;  // the next stream sizes its blocks afresh
    WakeWatchersLocked();
    return S_OK;
}

STDMETHODIMP CAudioTransform::GetLevels(double* pLeft, double* pRight) {
    if (!pLeft || !pRight) {
        return E_POINTER;
    }
    // Read before the lock, so waiting for it does not delay the moment.
    const LONGLONG now = ReadCounter();
    CAutoLock lock(&m_lock);
    double levels[2];
    ReadLevelsLocked(now, levels, nullptr);
    *pLeft = levels[0];
    *pRight = levels[1];
    return S_OK;
}

void CAudioTransform::ReadLevelsLocked(LONGLONG now, double (&levels)[2], bool* pHolds) {
    levels[0] = 0.0;
    levels[1] = 0.0;
    if (pHolds) {
        *pHolds = true;
    }
    const LevelSnapshotBlock* block = m_pOldestBlock;
    if (!block) {
        return;  // and the gain is left as it is
    }
    RefreshGainLocked();
    // Wrapping difference: a stamp after `now` gives a small negative value.
    const int64_t elapsed = int64_t(uint64_t(now) - uint64_t(block->stamp));
    const int32_t index = ReadoutIndex(elapsed, m_counterFrequency, block->entryCount);
    if (index < 0) {
        return;  // a buffer without frames left a block without entries
    }
    // Finite: the kernel keeps every entry within 0..FLT_MAX, whatever the
    // samples (a NaN or an infinity is metered as full scale), and the gain
    // within +-12 dB.
    const LevelSnapshotEntry& e = block->entries[index];
    levels[0] = double(e.left) * m_gain;
    levels[1] = double(e.right) * m_gain;
    // The clock only moves the readout on through the block.
    if (pHolds) {
        *pHolds = BlockReadsAs(block->entries + index, block->entryCount - index, m_gain, levels);
    }
}

STDMETHODIMP CAudioTransform::WatchLevels(HWND hwnd, UINT msg, double left, double right) {
    if (!hwnd) {
        return E_INVALIDARG;
    }
    const LONGLONG now = ReadCounter();
    CAutoLock lock(&m_lock);
    double levels[2];
    bool holds = false;
    ReadLevelsLocked(now, levels, &holds);
    const double shown[2] = {left, right};
    if (!holds || std::memcmp(levels, shown, sizeof levels) != 0) {
        return S_FALSE;
    }
    LevelWatcher* chosen = nullptr;
    for (LevelWatcher& w : m_watchers) {
        if (w.hwnd == hwnd) {
            chosen = &w;
            break;
        }
        if (!w.hwnd && !chosen) {
            chosen = &w;
        }
    }
    if (!chosen) {
        return S_FALSE;  // no room: the caller keeps looking itself
    }
    chosen->hwnd = hwnd;
    chosen->msg = msg;
    std::memcpy(chosen->levels, shown, sizeof shown);
    return S_OK;
}

STDMETHODIMP CAudioTransform::EndWatch(HWND hwnd) {
    if (!hwnd) {
        return S_OK;  // no watch has a null window
    }
    CAutoLock lock(&m_lock);
    for (LevelWatcher& w : m_watchers) {
        if (w.hwnd == hwnd) {
            w.hwnd = nullptr;
        }
    }
    return S_OK;
}

void CAudioTransform::WakeWatchersLocked() {
    for (LevelWatcher& w : m_watchers) {
        Wake(w);
    }
}

void CAudioTransform::WakeWatchersIfMovedLocked() {
    // The gain is the one the watchers' levels were read with: any change
    // of it has already woken them.
    // No block, or one without entries, reads 0.0 (as the readout says).
    const LevelSnapshotBlock* block = m_pOldestBlock;
    const bool empty = !block || block->entryCount <= 0;
    static const double kNone[2] = {0.0, 0.0};
    for (LevelWatcher& w : m_watchers) {
        if (!w.hwnd) {
            continue;
        }
        const bool same = empty ? std::memcmp(kNone, w.levels, sizeof kNone) == 0
                                : BlockReadsAs(block->entries, block->entryCount, m_gain, w.levels);
        if (!same) {
            Wake(w);
        }
    }
}
