// Small filters of our own, on the project's base classes, for what Wine's
// components cannot produce: a source the test thread drives sample by
// sample, and a sink that records what arrives and can be told to fail.
#pragma once

#include <functional>
#include <vector>

#include "directshow_base.h"
#include "wave_format_ex.h"

namespace velnor_test {

// IMemAllocator around a memory allocator whose GetBuffer can be made to fail.
class FailingAllocator : public CUnknown, public IMemAllocator {
public:
    FailingAllocator() : CUnknown(L"FailingAllocator", nullptr) {
        HRESULT hr = S_OK;
        auto* a = new CMemAllocator(L"inner", nullptr, &hr);
        // The reference this query returns is the one m_inner keeps for the wrapper's whole life;
        // the destructor gives it back.
        a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_inner));
    }
    ~FailingAllocator() override { m_inner->Release(); }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* r, ALLOCATOR_PROPERTIES* a) override {
        return m_inner->SetProperties(r, a);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* p) override { return m_inner->GetProperties(p); }
    STDMETHODIMP Commit() override { return m_inner->Commit(); }
    STDMETHODIMP Decommit() override { return m_inner->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample** pp, REFERENCE_TIME* s, REFERENCE_TIME* e, DWORD f) override {
        // Only a failure code stops the call: E_FAIL comes back as it is with a null sample and
        // the inner allocator is not asked, while a success code, S_FALSE included, lets the
        // request through.
        if (FAILED(failGetBuffer)) {
            *pp = nullptr;
            return failGetBuffer;
        }
        return m_inner->GetBuffer(pp, s, e, f);
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* p) override { return m_inner->ReleaseBuffer(p); }
    // Read at each GetBuffer, so a test can let some buffers through and then set a failure while
    // the stream runs.
    HRESULT failGetBuffer = S_OK;

private:
    IMemAllocator* m_inner = nullptr;
};

// IQualityControl that records the quality messages it is sent; its
// IUnknown is the owner's when it has one.
struct QualityRecorder : IQualityControl {
    // The owner is kept without a reference and must outlive the recorder. In TestSourcePin the
    // recorder is a member of its owner, so a counted reference would keep the pin alive through
    // itself.
    explicit QualityRecorder(IUnknown* owner = nullptr) : m_owner(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // With an owner, even a query for IQualityControl goes there, so the owner has to answer
        // it by handing out this object, as TestSourcePin does.
        if (m_owner) return m_owner->QueryInterface(riid, ppv);
        if (riid == IID_IUnknown || riid == IID_IQualityControl) {
            *ppv = static_cast<IQualityControl*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Without an owner nothing is counted: the fixed 2 and 1 never report a last release, and
    // whoever declared the recorder decides how long it lives.
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner ? m_owner->AddRef() : 2; }
    STDMETHODIMP_(ULONG) Release() override { return m_owner ? m_owner->Release() : 1; }
    // The message is recorded before `result` is returned, so one that the test has answered with
    // a failure is still in the lists.
    STDMETHODIMP Notify(IBaseFilter* pSelf, Quality q) override {
        senders.push_back(pSelf);
        qualities.push_back(q);
        return result;
    }
    STDMETHODIMP SetSink(IQualityControl*) override { return S_OK; }
    // Entry i here and entry i of `qualities` belong to the same message. The pointers carry no
    // reference, so they serve for comparing with a known filter.
    std::vector<IBaseFilter*> senders;
    std::vector<Quality> qualities;
    HRESULT result = S_OK;

private:
    IUnknown* m_owner;
};

class TestSource;

class TestSourcePin : public CBaseOutputPin {
public:
    TestSourcePin(TestSource* f, CCritSec* lock, const CMediaType& mt, LONG cbBuffer, LONG cBuffers);
    // Types in alsoAccepts pass here but GetMediaType does not propose them, so the other side has
    // to bring them up itself.
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        if (*pmt == m_offer) return S_OK;
        for (const CMediaType& mt : alsoAccepts)
            if (*pmt == mt) return S_OK;
        return S_FALSE;
    }
    HRESULT GetMediaType(int i, CMediaType* pmt) override {
        if (i != 0) return VFW_S_NO_MORE_ITEMS;
        *pmt = m_offer;
        return S_OK;
    }
    // Size, count and alignment come from the test whatever the request says; only the prefix in
    // `req` is carried over.
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
        ALLOCATOR_PROPERTIES want = *req, got = {};
        want.cbBuffer = m_cbBuffer;
        want.cBuffers = m_cBuffers;
        want.cbAlign = 1;
        return a->SetProperties(&want, &got);
    }
    // Cleared, the pin keeps an allocator of its own and never names it to
    // the pin it connects to, as some upstream filters do.
    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** pp) override {
        if (namesAllocator) return CBaseOutputPin::DecideAllocator(pin, pp);
        HRESULT hr = InitAllocator(pp);
        if (FAILED(hr)) return hr;
        // The input pin is not asked for its requirements here, so the request starts as zeros and
        // DecideBufferSize fills in all but the prefix.
        ALLOCATOR_PROPERTIES req = {};
        hr = DecideBufferSize(*pp, &req);
        // On failure the reference from InitAllocator is dropped and the pointer cleared, leaving
        // the caller nothing to release; on success that reference is the caller's.
        if (FAILED(hr)) {
            (*pp)->Release();
            *pp = nullptr;
        }
        return hr;
    }
    // No seeking of its own; counts who came upstream asking for it. Quality
    // messages from downstream reach `quality` unless qualityControl is off.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // Counts queries, not callers: the same filter asking twice adds two. The query then goes
        // on to the base class for its answer.
        if (riid == IID_IMediaSeeking) seekingQueries++;
        if (riid == IID_IQualityControl) {
            if (!qualityControl) {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            // The recorder passes AddRef and Release on to this pin, so a reference taken through
            // IQualityControl is counted as one on the pin.
            return GetInterface(static_cast<IQualityControl*>(&quality), ppv);
        }
        return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    CMediaType m_offer;
    std::vector<CMediaType> alsoAccepts;  // a reconnection may ask for these
    LONG m_cbBuffer, m_cBuffers;
    int seekingQueries = 0;
    // The cast picks the pin's IPin side as the one IUnknown the recorder forwards to. The pin is
    // still being constructed here, and the recorder merely stores the pointer.
    QualityRecorder quality{static_cast<IPin*>(this)};
    bool qualityControl = true;
    bool namesAllocator = true;
};

// A source the test thread pushes through: Push delivers one sample.
class TestSource : public CBaseFilter {
public:
    // With the default single buffer, a sink that holds on to a sample can leave the next Push
    // waiting until that sample is released; tests that set holdSamples may want a larger
    // cBuffers.
    TestSource(const CMediaType& mt, LONG cbBuffer, LONG cBuffers = 1)
        : CBaseFilter(L"TestSource", nullptr, &m_cs, GUID_NULL), m_pin(this, &m_cs, mt, cbBuffer, cBuffers) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }
    IPin* Pin() { return static_cast<IPin*>(&m_pin); }

    // Delivers on the calling thread and returns what downstream answered. `bytes` must fit the
    // buffer size given to the constructor, since the copy has no limit of its own. The sample
    // gets no start or stop time, and a type is attached only when `pmt` is given.
    HRESULT Push(const void* data, LONG bytes, bool discontinuity = false, const AM_MEDIA_TYPE* pmt = nullptr) {
        IMediaSample* s = nullptr;
        HRESULT hr = m_pin.GetDeliveryBuffer(&s, nullptr, nullptr, 0);
        if (FAILED(hr)) return hr;
        BYTE* p = nullptr;
        s->GetPointer(&p);
        memcpy(p, data, size_t(bytes));
        s->SetActualDataLength(bytes);
        s->SetDiscontinuity(discontinuity);
        if (pmt) s->SetMediaType(const_cast<AM_MEDIA_TYPE*>(pmt));
        hr = m_pin.Deliver(s);
        // Drops the source's own reference whether or not the delivery succeeded; a sink that
        // keeps the sample must have added one.
        s->Release();
        return hr;
    }
    HRESULT EndOfStream() { return m_pin.DeliverEndOfStream(); }
    HRESULT BeginFlush() { return m_pin.DeliverBeginFlush(); }
    HRESULT EndFlush() { return m_pin.DeliverEndFlush(); }

    // Declared ahead of m_pin, which is given its address, so the lock is constructed before the
    // pin and destroyed after it.
    CCritSec m_cs;
    TestSourcePin m_pin;
};

// Defined down here because handing `f` to the base constructor converts it to CBaseFilter, which
// needs TestSource to be complete.
inline TestSourcePin::TestSourcePin(TestSource* f, CCritSec* lock, const CMediaType& mt, LONG cbBuffer,
                                    LONG cBuffers)
    : CBaseOutputPin(L"TestSourcePin", f, lock, nullptr, L"Out"), m_offer(mt), m_cbBuffer(cbBuffer),
      m_cBuffers(cBuffers) {}

class TestSink;

class TestSinkPin : public CBaseInputPin {
public:
    TestSinkPin(TestSink* f, CCritSec* lock);
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        if (!IsEqualGUID(pmt->majortype, MEDIATYPE_Audio)) return S_FALSE;
        // The whole `||` expression is the condition of the `?:`. An unset `accepts` is tested
        // first because calling an empty std::function throws; a set one sees audio types only.
        return !accepts || accepts(*pmt) ? S_OK : S_FALSE;
    }
    // The types the pin proposes when a connection names none.
    HRESULT GetMediaType(int i, CMediaType* pmt) override {
        if (i < 0) return E_INVALIDARG;
        // With two offers, indexes 0 and 1 yield types and 2 ends the list; with none, index 0
        // already ends it.
        if (size_t(i) >= offers.size()) return VFW_S_NO_MORE_ITEMS;
        *pmt = offers[size_t(i)];
        return S_OK;
    }
    STDMETHODIMP GetAllocator(IMemAllocator** pp) override {
        if (!m_own) return CBaseInputPin::GetAllocator(pp);
        return m_own->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(pp));
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator* a, BOOL ro) override {
        if (m_own) {
            IMemAllocator* mine = nullptr;
            m_own->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&mine));
            // The pointer is wanted only for the comparison, so its reference goes back at once;
            // the one TestSink holds keeps the allocator alive.
            mine->Release();
            if (a != mine) return E_FAIL;  // only our own allocator
        }
        return CBaseInputPin::NotifyAllocator(a, ro);
    }
    STDMETHODIMP Receive(IMediaSample* s) override;
    STDMETHODIMP EndOfStream() override;
    // Like a renderer, a flush lets go of the sample it holds.
    STDMETHODIMP BeginFlush() override {
        beginFlushes++;
        // The base class goes first so that the pin is already flushing when the held buffer is
        // freed; a push that was waiting for that buffer then meets a flushing pin.
        HRESULT hr = CBaseInputPin::BeginFlush();
        if (held) {
            held->Release();
            held = nullptr;
        }
        return hr;
    }
    STDMETHODIMP EndFlush() override {
        endFlushes++;
        return CBaseInputPin::EndFlush();
    }

    FailingAllocator* m_own = nullptr;
    std::vector<CMediaType> offers;
    std::function<bool(const CMediaType&)> accepts;  // unset: any audio type
    std::vector<std::vector<BYTE>> samples;
    // Runs in step with `samples`: entry i is the flag of sample i.
    std::vector<bool> discontinuity;
    std::vector<size_t> samplesAtEndOfStream;  // how many samples had come, at each end of stream
    int endOfStreams = 0, beginFlushes = 0, endFlushes = 0;
    HRESULT receiveResult = S_OK;
    HRESULT endOfStreamResult = S_OK;
    IMediaSample* held = nullptr;  // kept back when holdSamples is set
    bool holdSamples = false;
    // Set, EndOfStream does what a renderer does on the streaming thread: it
    // reads the stop and current positions upstream through its peer pin's
    // IMediaSeeking. The hook runs first (it may wait for another thread).
    std::function<void()> beforeEndOfStreamSeeking;
    // E_PENDING marks a call not made: if the query for IMediaSeeking fails, both positions keep
    // it.
    HRESULT eosSeekingQuery = E_PENDING, eosStopPosition = E_PENDING, eosCurrentPosition = E_PENDING;
};

class TestSink : public CBaseFilter {
public:
    explicit TestSink(bool ownAllocator = false) : CBaseFilter(L"TestSink", nullptr, &m_cs, GUID_NULL), m_pin(this, &m_cs) {
        if (ownAllocator) {
            m_pin.m_own = new FailingAllocator;
            // The sink's own reference, paired with the NonDelegatingRelease in the destructor.
            m_pin.m_own->NonDelegatingAddRef();
        }
    }
    ~TestSink() override {
        // The sample goes before the allocator, since it may come from m_own's inner allocator,
        // which the next release can destroy.
        if (m_pin.held) m_pin.held->Release();
        if (m_pin.m_own) m_pin.m_own->NonDelegatingRelease();
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }
    IPin* Pin() { return static_cast<IPin*>(&m_pin); }
    CCritSec m_cs;
    TestSinkPin m_pin;
};

inline TestSinkPin::TestSinkPin(TestSink* f, CCritSec* lock)
    : CBaseInputPin(L"TestSinkPin", f, lock, nullptr, L"In") {}

inline STDMETHODIMP TestSinkPin::Receive(IMediaSample* s) {
    // The base class decides first whether the pin takes samples at all. Any answer but S_OK, such
    // as S_FALSE during a flush, is passed back and nothing is recorded.
    HRESULT hr = CBaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // Copies the bytes in use rather than the whole buffer, so 4 bytes pushed in a 400-byte buffer
    // are recorded as 4. A copy is needed because the allocator reuses the buffer.
    samples.emplace_back(p, p + s->GetActualDataLength());
    discontinuity.push_back(s->IsDiscontinuity() == S_OK);
    if (holdSamples) {
        // The new reference is taken before the old one is dropped, so the count cannot reach zero
        // if both are the same sample. At most one sample is held at a time.
        s->AddRef();
        if (held) held->Release();
        held = s;
    }
    // Returned after recording, so a sample the test has refused still appears in `samples`.
    return receiveResult;
}

inline STDMETHODIMP TestSinkPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    endOfStreams++;
    // `samples` is not cleared by a flush, so the counts run on: an end after three samples and
    // another after two more give 3 and 5.
    samplesAtEndOfStream.push_back(samples.size());
    // The hook is also the switch: a test that wants the seeking calls without any waiting still
    // has to set one, if only an empty function.
    if (beforeEndOfStreamSeeking) {
        beforeEndOfStreamSeeking();
        IMediaSeeking* seeking = nullptr;
        // Needs a connected pin. When the peer is a TestSourcePin, this query adds one to its
        // seekingQueries.
        eosSeekingQuery = m_Connected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
        if (SUCCEEDED(eosSeekingQuery)) {
            LONGLONG t = 0;
            // The positions themselves are discarded; the test looks at whether each call
            // succeeded.
            eosStopPosition = seeking->GetStopPosition(&t);
            eosCurrentPosition = seeking->GetCurrentPosition(&t);
            seeking->Release();
        }
    }
    return endOfStreamResult;
}

inline CMediaType AudioType(WORD tag, WORD channels, DWORD rate) {
    const WAVEFORMATEX w = MakeWaveFormat(tag, channels, rate);
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    GUID sub = MEDIASUBTYPE_PCM;
    // Wave subtypes share one GUID pattern with the format tag in Data1: tag 1 leaves
    // MEDIASUBTYPE_PCM as it is, and tag 3 makes MEDIASUBTYPE_IEEE_FLOAT.
    sub.Data1 = tag;
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
    // One sample here is a frame across all channels, so 16-bit stereo gives 4 bytes.
    mt.SetSampleSize(w.nBlockAlign);
    return mt;
}

}  // namespace velnor_test
