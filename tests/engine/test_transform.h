// A small engine object for tests: it supplies IUnknown itself, a clock the
// test sets (through the ReadCounter seam) and an allocator that can be made
// to fail, and it exposes the engine's members for inspection.
#pragma once

#include <windows.h>

#include <atomic>

#include "audio_transform.h"
#include "user_default.h"
#include "wave_format_ex.h"

class TestTransform : public CAudioTransform {
public:
    enum class Start { Bare, LikeFilter };

    explicit TestTransform(Start start = Start::Bare) : CAudioTransform(nullptr, &m_hrCtor) {
        if (start == Start::LikeFilter) {
            // What the filter's constructor does.
            m_loadedDefault = SUCCEEDED(LoadUserDefault());
            if (!m_loadedDefault) {
                ApplyPresetAt(0);
            }
        }
    }
    ~TestTransform() override { FreeSnapshotBlocks(); }  // while the overrides still exist

    // IUnknown of our own: a fixed object on the stack or heap, counted only.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISfPlugInProp)) {
            *ppv = static_cast<ISfPlugInProp*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&m_refs)); }

    // Seams.
    LONGLONG ReadCounter() override {
        ++m_counterReads;
        return m_useRealClock ? CAudioTransform::ReadCounter() : m_now;
    }
    LevelSnapshotBlock* AllocateSnapshotBlock(LONG entryCount) override {
        ++m_allocations;
        if (m_failAllocations) return nullptr;
        return CAudioTransform::AllocateSnapshotBlock(entryCount);
    }
    void FreeSnapshotBlock(LevelSnapshotBlock* p) override {
        ++m_frees;
        CAudioTransform::FreeSnapshotBlock(p);
    }

    // A format of our own for the engine to point at.
    void SetFormat(WORD tag, WORD channels, DWORD rate) {
        m_wfx = velnor_test::MakeWaveFormat(tag, channels, rate);
        DesignFilter(&m_wfx);
    }

    // Inspection.
    using CAudioTransform::RefreshGain;
    const double* State() const { return m_filterState; }
    double* MutableState() { return m_filterState; }
    int StatePos() const { return m_statePos; }
    void SetStatePos(int p) { m_statePos = p; }
    double Gain() const { return m_gain; }
    int GainValid() const { return m_bGainValid; }
    int ParamsChanged() const { return m_bParamsChanged; }
    int Dirty() const { return m_bDirty; }
    const BiquadCoeffs& Section1() const { return m_section1; }
    const BiquadCoeffs& Section2() const { return m_section2; }
    LevelSnapshotBlock* Oldest() const { return m_pOldestBlock; }
    LevelSnapshotBlock* Middle() const { return m_pMiddleBlock; }
    LevelSnapshotBlock* Newest() const { return m_pNewestBlock; }
    LONGLONG Frequency() const { return m_counterFrequency; }
    void SetFrequency(LONGLONG f) { m_counterFrequency = f; }
    const NotifyWindowEntry& Notify(int i) const { return m_notify[i]; }
    CRITICAL_SECTION* Lock() { return &m_lock; }

    HRESULT m_hrCtor = S_OK;
    bool m_loadedDefault = false;
    LONG m_refs = 1;
    LONGLONG m_now = 0;
    bool m_useRealClock = false;
    bool m_failAllocations = false;
    int m_allocations = 0;
    int m_frees = 0;
    std::atomic<int> m_counterReads{0};  // the readout's thread reads the clock too
    WAVEFORMATEX m_wfx = {};
};

using velnor_test::DeleteUserDefault;
using velnor_test::UserDefaultKeyPath;
