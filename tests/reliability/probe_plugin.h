// The filter object itself, with its streaming hooks reachable from a test:
// a media sample of our own over any memory, the tail flag, the format, and
// an injectable failure of the snapshot block allocator.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstring>
#include <vector>

#include "held_plugin.h"
#include "reliability_support.h"
#include "sf_plugin.h"
#include "stack_object.h"
#include "trans_in_place_output_pin.h"
#include "wave_format_ex.h"

namespace reliability {

// IMediaSample over caller-owned memory: GetSize is the whole buffer.
class GuardSample final : public velnor_test::StackObject<IMediaSample> {
public:
    GuardSample(BYTE* data, LONG size, LONG actual)
        : StackObject(IID_IMediaSample), m_data(data), m_size(size), m_actual(actual) {}
    STDMETHODIMP GetPointer(BYTE** pp) override {
        if (!pp) return E_POINTER;
        *pp = m_data;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return m_size; }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return S_OK; }
    STDMETHODIMP IsSyncPoint() override { return S_OK; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_actual; }
    STDMETHODIMP SetActualDataLength(LONG n) override {
        if (n < 0 || n > m_size) return VFW_E_BUFFER_OVERFLOW;
        m_actual = n;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override {
        if (pp) *pp = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP IsDiscontinuity() override { return m_discontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override {
        m_discontinuity = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

    bool m_discontinuity = false;

private:
    BYTE* m_data;
    LONG m_size;
    LONG m_actual;
};

// The filter's own output pin with its delivery calls answered by the test:
// delivery buffers over guarded memory (or a failure), Deliver and
// DeliverEndOfStream with chosen results, and a record of what arrived.
class ScriptedOutputPin : public CTransInPlaceOutputPin {
public:
    ScriptedOutputPin(CTransInPlaceFilter* filter, HRESULT* phr)
        : CTransInPlaceOutputPin(L"scripted output pin", filter, phr, L"Output") {}
    ~ScriptedOutputPin() override { ReleaseBuffers(); }

    HRESULT GetDeliveryBuffer(IMediaSample** pp, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
        ++bufferRequests;
        if (bufferRequests > buffersBeforeFailure) return bufferFailure;
        m_buffers.push_back(new GuardedBuffer(size_t(bufferSize)));
        std::memset(m_buffers.back()->data(), 0x5A, size_t(bufferSize));
        m_samples.push_back(new GuardSample(m_buffers.back()->data(), bufferSize, bufferSize));
        *pp = m_samples.back();
        return S_OK;
    }
    HRESULT Deliver(IMediaSample* s) override {
        ++delivered;
        BYTE* p = nullptr;
        s->GetPointer(&p);
        lastLength = s->GetActualDataLength();
        lastAllZero = true;
        for (LONG i = 0; i < s->GetSize(); ++i) lastAllZero = lastAllZero && p[i] == 0;
        return deliverResult;
    }
    HRESULT DeliverEndOfStream() override {
        ++endOfStreams;
        return endOfStreamResult;
    }
    // Every buffer handed out came back released.
    bool AllReleased() const {
        for (GuardSample* s : m_samples)
            if (s->Refs() != 0) return false;
        return true;
    }
    void ReleaseBuffers() {
        for (GuardSample* s : m_samples) delete s;
        for (GuardedBuffer* b : m_buffers) delete b;
        m_samples.clear();
        m_buffers.clear();
    }

    LONG bufferSize = 4410 * 4 + 3;  // not a whole number of frames
    int buffersBeforeFailure = 1 << 30;
    HRESULT bufferFailure = VFW_E_NOT_COMMITTED;
    HRESULT deliverResult = S_OK;
    HRESULT endOfStreamResult = S_OK;
    int bufferRequests = 0, delivered = 0, endOfStreams = 0;
    LONG lastLength = -1;
    bool lastAllZero = false;

private:
    std::vector<GuardedBuffer*> m_buffers;
    std::vector<GuardSample*> m_samples;
};

class ProbePlugIn : public velnor_test::HeldPlugIn<ProbePlugIn> {
public:
    void Destroy() { NonDelegatingRelease(); }
    // The allocator seams are ours: free the blocks while they still are.
    ~ProbePlugIn() override { FreeSnapshotBlocks(); }

    // What connecting a pin with this format records, then the step to paused.
    void Start(WORD tag, WORD channels, DWORD rate) {
        m_wfx = velnor_test::MakeWaveFormat(tag, channels, rate);
        REQUIRE(StartStreaming() == S_OK);
    }
    void SetTail(bool on) { m_bTail = on ? 1 : 0; }
    int BlockAlign() const { return m_wfx.nBlockAlign; }
    int HaveData() const { return m_bHaveData; }
    const LevelSnapshotBlock* Oldest() const { return m_pOldestBlock; }
    const LevelSnapshotBlock* Newest() const { return m_pNewestBlock; }

    LevelSnapshotBlock* AllocateSnapshotBlock(LONG entryCount) override {
        ++m_allocations;
        if (m_failAllocations) return nullptr;
        return CSfPlugIn::AllocateSnapshotBlock(entryCount);
    }
    void FreeSnapshotBlock(LevelSnapshotBlock* p) override {
        ++m_frees;
        CSfPlugIn::FreeSnapshotBlock(p);
    }
    bool m_failAllocations = false;
    int m_allocations = 0;
    int m_frees = 0;

    ScriptedOutputPin* Output() {
        GetPin(1);
        return static_cast<ScriptedOutputPin*>(m_pOutput);
    }

protected:
    HRESULT CreatePins() override {
        HRESULT hr = S_OK;
        if (!m_pOutput) m_pOutput = new ScriptedOutputPin(this, &hr);
        if (FAILED(hr)) return hr;
        return CSfPlugIn::CreatePins();
    }

private:
    friend class velnor_test::HeldPlugIn<ProbePlugIn>;
    explicit ProbePlugIn(HRESULT* phr) : HeldPlugIn(nullptr, phr) {}
};

}  // namespace reliability
