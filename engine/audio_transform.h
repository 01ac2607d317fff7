// CAudioTransform: the metering engine and parameter object that the filter
// derives from. It implements ISfPlugInProp and ISfLevelWatch except
// IUnknown, which the deriving class supplies (the filter delegates to its
// owner unknown).
#pragma once

#include <velnor/velnor.h>

#include "ballistics.h"  // BiquadCoeffs (pure)
#include "envelope.h"    // LevelSnapshotEntry and the kernel (pure)

enum ProcessMode : int {
    Discontinuity = 0,  // buffer follows a break: the gain refresh may clear the state
    Continuous = 1,
    Tail = 2            // the silence after end of stream: processing answers S_FALSE
};

struct NotifyWindowEntry {
    HWND hwnd;  // null when empty
    int id;     // only the low 16 bits are posted
};

// A window waiting for still levels to move (ISfLevelWatch).
struct LevelWatcher {
    HWND hwnd;  // null when empty
    UINT msg;
    double levels[2];  // what the window shows
};

// One heap block per processed buffer; entries (LevelSnapshotEntry, from the
// pure kernel's header) follow the header directly. The engine reuses the
// block that falls out of the oldest slot for a later buffer, so a block may
// have room for more entries than it counts; those read 0.0.
struct LevelSnapshotBlock {
    LONGLONG stamp;   // counter value at which entry 0 is shown; 0 until oldest
    LONG entryCount;  // ceil(60 * frames / rate)
    LevelSnapshotEntry entries[1];
};

class CAudioTransform : public ISfPlugInProp, public ISfLevelWatch {
public:
    CAudioTransform(IUnknown* pUnkOuter, HRESULT* phr);
    virtual ~CAudioTransform();

    CAudioTransform(const CAudioTransform&) = delete;
    CAudioTransform& operator=(const CAudioTransform&) = delete;

    // ISfPlugInProp (IUnknown is left to the deriving class)
    STDMETHODIMP GetParams(MeterParams* pParams) override;
    STDMETHODIMP SetParams(const MeterParams* pParams) override;
    STDMETHODIMP GetInputFormat(WAVEFORMATEX* pFormat) override;
    STDMETHODIMP SetNotifyWindow(HWND hwnd, int id) override;
    STDMETHODIMP GetAdjust(double* pAdjustDb) override;
    STDMETHODIMP SetAdjust(double adjustDb) override;
    STDMETHODIMP GetLevels(double* pLeft, double* pRight) override;

    // ISfLevelWatch
    STDMETHODIMP WatchLevels(HWND hwnd, UINT msg, double left, double right) override;
    STDMETHODIMP EndWatch(HWND hwnd) override;

    // Engine operations, called by the filter and the host interface.
    HRESULT DesignFilter(const WAVEFORMATEX* pFormat);
    HRESULT ApplyParams(const MeterParams* pParams, int keepState);
    HRESULT ProcessPcm16(ProcessMode mode, const short* pSamples, int* pFrameCount);
    HRESULT ProcessFloat32(ProcessMode mode, const float* pSamples, int* pFrameCount);
    HRESULT FreeSnapshotBlocks();
    HRESULT NotifyWindows(int code);

    // Takes the change flag: returns its former value and clears it, after
    // copying the current parameters to *pParams.
    BOOL TakeParams(MeterParams* pParams);

    // Persisted state (params/): stream record, per-user default, presets.
    HRESULT LoadUserDefault();
    void SaveUserDefault();
    HRESULT LoadFromStream(IStream* pStream);
    HRESULT SaveToStream(IStream* pStream, BOOL fClearDirty);
    HRESULT IsDirtyState();  // S_OK when dirty, S_FALSE when clean
    static LONG PresetCount();
    static HRESULT CopyPresetName(LONG index, WCHAR* pName, LONG cchName);
    HRESULT ApplyPresetAt(LONG index);

protected:
    void RefreshGain(bool mayReset);

    // Seams for tests: the clock and the block allocator. The product uses
    // QueryPerformanceCounter and the process heap. The allocator is asked
    // for room for entryCount entries, zero-filled; the engine keeps the room
    // beside the block, so an override hands out what the base allocates.
    virtual LONGLONG ReadCounter();
    virtual LevelSnapshotBlock* AllocateSnapshotBlock(LONG entryCount);
    virtual void FreeSnapshotBlock(LevelSnapshotBlock* pBlock);

    // Members in the order the engine's contract fixes.
    CRITICAL_SECTION m_lock;  // recursive; innermost lock of the object
    MeterParams m_params;
    int m_bParamsChanged;
    int m_bDirty;
    int m_bGainValid;
    NotifyWindowEntry m_notify[2];
    const WAVEFORMATEX* m_pFormat;
    double m_gain;
    double m_filterState[64];
    int m_statePos;
    BiquadCoeffs m_section1;
    BiquadCoeffs m_section2;
    LevelSnapshotBlock* m_pOldestBlock;
    LevelSnapshotBlock* m_pMiddleBlock;
    LevelSnapshotBlock* m_pNewestBlock;
    LONGLONG m_counterFrequency;
    // The last block pushed out of the oldest slot, kept for the next
    // buffer, and the room new blocks get; streaming side, like the filter
    // state. The spare is freed with the slots.
    LevelSnapshotBlock* m_pSpareBlock;
    LONG m_blockRoom;
    // The last buffer's frames and rate and its entry count, so that a
    // stream of equal buffers does not divide for it on every call.
    uint32_t m_countedFrames;
    uint32_t m_countedRate;
    uint32_t m_countedEntries;
    // The windows waiting for the levels to move, a few pages at a time (a
    // page that finds no room keeps its timer); under the engine lock.
    LevelWatcher m_watchers[4];

private:
    HRESULT ProcessBuffer(ProcessMode mode, const void* pSamples, bool pcm16, int* pFrameCount);
    LevelSnapshotBlock* TakeBlock(uint32_t entryCount);
    uint32_t EntryCountOf(uint32_t frames, uint32_t rate);
    void ClearFilterState();
    // The adjustment, read under the engine lock.
    double ReadAdjust();
    // With the engine lock held.
    BOOL TakeParamsLocked(MeterParams* pParams);
    bool RefreshGainLocked();
    // What the readout answers at `now`; *pHolds (if given) tells whether
    // it answers the same for the rest of the oldest block. Lock held.
    void ReadLevelsLocked(LONGLONG now, double (&levels)[2], bool* pHolds);
    // Each watching window told, once, that the levels may have moved; at
    // a rotation only those for which the new oldest block reads other than
    // they show.
    void WakeWatchersLocked();
    void WakeWatchersIfMovedLocked();
};
