// The Velnor object itself: interfaces and identity, aggregation, media type
// acceptance and capture, persistence, presets and the host float interface.
#include "graph_support.h"
#include "notice_windows.h"
#include "test_filters.h"

#include <ocidl.h>

#include "sf_plugin.h"

using namespace velnor_test;

namespace {

// Creates the filter object directly, without the DLL, and holds one reference to its inner
// unknown. Interfaces obtained through Get must be released before the Instance goes, or the
// object outlives it and the LiveObjects checks fail.
struct Instance {
    CSfPlugIn* obj = nullptr;
    IUnknown* unk = nullptr;
    explicit Instance(IUnknown* outer = nullptr) {
        HRESULT hr = S_OK;
        obj = static_cast<CSfPlugIn*>(CSfPlugIn::CreateInstance(outer, &hr));
        REQUIRE(obj);
        REQUIRE(hr == S_OK);
        // The non-delegating call returns the object's own unknown even when an outer one was
        // passed, where a plain QueryInterface would be forwarded to the outer object. It also
        // takes the first reference.
        obj->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk));
    }
    ~Instance() { unk->Release(); }
    template <class T>
    T* Get(REFIID iid) {
        // The caller owns the returned reference. In an aggregated instance that reference is
        // counted on the outer object.
        T* p = nullptr;
        REQUIRE(unk->QueryInterface(iid, reinterpret_cast<void**>(&p)) == S_OK);
        return p;
    }
};

// A reported format against the one expected, field by field.
void CheckFormat(const WAVEFORMATEX& got, const WAVEFORMATEX& want) {
    CHECK(got.wFormatTag == want.wFormatTag);
    CHECK(got.nChannels == want.nChannels);
    CHECK(got.nSamplesPerSec == want.nSamplesPerSec);
    CHECK(got.nAvgBytesPerSec == want.nAvgBytesPerSec);
    CHECK(got.nBlockAlign == want.nBlockAlign);
    CHECK(got.wBitsPerSample == want.wBitsPerSample);
    CHECK(got.cbSize == want.cbSize);
}

// COM requires a query for IUnknown to give the same pointer for the same object, which makes the
// result a test of identity. The reference is dropped before returning, so use the pointer for
// comparison while something else keeps the object alive.
IUnknown* Identity(IUnknown* p) {
    IUnknown* u = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u));
    u->Release();
    return u;
}

// Hands the same buffers to the host interface and to the reference; the
// levels must then be the reference's, once the oldest block (100 ms or
// less here) has been shown to its end.
void ProcessAndCompare(ISfAudioTransformFloat* host, ISfPlugInProp* prop, ReferenceTransform& ref,
                       const std::vector<float>& samples, int frames, int buffers) {
    // Four bytes per float: 4410 stereo frames are 8820 floats, or 35280 bytes. The copy is made
    // once before the loop, so equal levels also depend on Process leaving the samples unchanged.
    const std::vector<uint8_t> bytes(reinterpret_cast<const BYTE*>(samples.data()),
                                     reinterpret_cast<const BYTE*>(samples.data()) + samples.size() * 4);
    for (int i = 0; i < buffers; i++) {
        // Process takes a non-const pointer, hence the cast. The reference keeps its state between
        // calls, so it must already have seen everything the host interface has metered in this
        // run.
        CHECK(host->Process(const_cast<float*>(samples.data()), frames, 0) == S_OK);
        ref.Meter(Continuous, bytes);
    }
    double refL, refR, l = -1, r = -1;
    ref.FinalLevels(&refL, &refR);
    // The callers pass 4410 frames at 44100 Hz or 4800 at 48000 Hz, both 100 ms, so 150 ms covers
    // the oldest block with some margin.
    Sleep(150);
    REQUIRE(prop->GetLevels(&l, &r) == S_OK);
    CHECK(l == refL);
    CHECK(r == refR);
}

}  // namespace

TEST_CASE("interfaces, identity and order; IMediaSeeking only on the output pin; GetClassID; GetPages") {
    ComScope com;
    {
        // The inner scope releases the object before the live count is read at the end; the other
        // test cases here use the same pattern.
        Instance v;
        const IID* iids[] = {&IID_ISfPlugInProp, &IID_ISpecifyPropertyPages, &IID_IPersistStream,
                             &IID_IStaticFilterPreset, &IID_ISfAudioTransformFloat, &IID_IBaseFilter,
                             &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup};
        for (const IID* iid : iids) {
            IUnknown* p = nullptr;
            REQUIRE(v.unk->QueryInterface(*iid, reinterpret_cast<void**>(&p)) == S_OK);
            CHECK(Identity(p) == v.unk);
            p->Release();
        }
        // Sub-objects as the order hands them out.
        CHECK(v.Get<IUnknown>(IID_ISfPlugInProp) == static_cast<ISfPlugInProp*>(v.obj));
        // IPersist is a base of both IBaseFilter and IPersistStream, so the query could be
        // answered by either sub-object. The test pins it to the IBaseFilter one.
        CHECK(v.Get<IUnknown>(IID_IPersist) == static_cast<IBaseFilter*>(v.obj));
        // Two releases for the two Get calls inside the checks above, whose returned pointers were
        // not kept.
        v.obj->Release();
        v.obj->Release();
        // Starts as a non-null value so that the next checks prove a failed query writes null.
        void* p = reinterpret_cast<void*>(1);
        CHECK(v.unk->QueryInterface(IID_IMediaSeeking, &p) == E_NOINTERFACE);
        CHECK(p == nullptr);
        CHECK(v.unk->QueryInterface(IID_IMediaSeeking, nullptr) == E_POINTER);

        IBaseFilter* f = v.Get<IBaseFilter>(IID_IBaseFilter);
        IPersistStream* ps = v.Get<IPersistStream>(IID_IPersistStream);
        CLSID a = GUID_NULL, b = GUID_NULL;
        CHECK(f->GetClassID(&a) == S_OK);
        CHECK(ps->GetClassID(&b) == S_OK);
        CHECK(a == CLSID_Velnor);
        CHECK(b == a);
        CHECK(f->GetClassID(nullptr) == E_POINTER);

        IPin* out = nullptr;
        IPin* in = nullptr;
        CHECK(f->FindPin(L"Out", &out) == S_OK);
        CHECK(f->FindPin(L"In", &in) == S_OK);
        IPin* none = reinterpret_cast<IPin*>(1);
        // "Input" is the pin's display name, checked further down, and must not work as an
        // identifier.
        CHECK(f->FindPin(L"Input", &none) == VFW_E_NOT_FOUND);
        CHECK(none == nullptr);
        IMediaSeeking* seek = nullptr;
        CHECK(in->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)) == E_NOINTERFACE);
        CHECK(seek == nullptr);
        CHECK(out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)) == S_OK);
        // The seeking interface must belong to the pin's COM identity even if a helper object
        // implements it.
        CHECK(Identity(seek) == Identity(out));
        LONGLONG d = 0;
        CHECK(seek->GetDuration(&d) == E_NOTIMPL);  // nothing upstream
        seek->Release();
        PIN_INFO info;
        in->QueryPinInfo(&info);
        CHECK(std::wstring(info.achName) == L"Input");
        CHECK(info.dir == PINDIR_INPUT);
        // QueryPinInfo adds a reference to the filter it returns, which the caller must release.
        info.pFilter->Release();
        out->QueryPinInfo(&info);
        CHECK(std::wstring(info.achName) == L"Output");
        info.pFilter->Release();
        FILTER_STATE st;
        CHECK(f->GetState(0, &st) == S_OK);
        CHECK(st == State_Stopped);
        in->Release();
        out->Release();

        ISpecifyPropertyPages* pages = v.Get<ISpecifyPropertyPages>(IID_ISpecifyPropertyPages);
        CAUUID cau = {};
        CHECK(pages->GetPages(&cau) == S_OK);
        // Required, not just checked, because the next line reads the first element.
        REQUIRE(cau.cElems == 1);
        CHECK(cau.pElems[0] == CLSID_VelnorPropertyPage);
        // The array was allocated for the caller, who frees it with the COM task allocator.
        CoTaskMemFree(cau.pElems);
        pages->Release();
        CHECK(v.obj->GetSetupData() == &g_VelnorSetupFilter);
        ps->Release();
        f->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("aggregated: every interface delegates to the outer unknown; the inner unknown counts alone") {
    ComScope com;
    // Declared outside the inner scope so that the outer object outlives the instance aggregated
    // in it.
    OuterUnknown outer;
    {
        // The instance holds the inner unknown, which does not count on the outer object, so
        // outer.refs is still 1 when the loop starts.
        Instance v(&outer);
        const IID* iids[] = {&IID_ISfPlugInProp, &IID_ISpecifyPropertyPages, &IID_IPersistStream,
                             &IID_IStaticFilterPreset, &IID_ISfAudioTransformFloat, &IID_IBaseFilter,
                             &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup};
        for (const IID* iid : iids) {
            CAPTURE(iid->Data1);
            IUnknown* p = v.Get<IUnknown>(*iid);
            // The baseline of 1 plus the interface just obtained.
            CHECK(outer.refs == 2);
            CHECK(Identity(p) == &outer);
            // Each sub-object's own AddRef and Release count on the outer object.
            p->AddRef();
            CHECK(outer.refs == 3);
            p->Release();
            p->Release();
            CHECK(outer.refs == 1);
        }
        IPin* in = nullptr;
        // From the baseline of 1, this reference makes 2 and the pin found next makes 3.
        IBaseFilter* f = v.Get<IBaseFilter>(IID_IBaseFilter);
        f->FindPin(L"In", &in);
        CHECK(outer.refs == 3);  // a held pin keeps the (outer) object alive
        in->Release();
        f->Release();
        CHECK(outer.refs == 1);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("CheckInputType accepts 16-bit PCM and 32-bit float, mono or stereo, and refuses the rest") {
    ComScope com;
    Instance v;
    struct Case {
        const char* what;
        WORD tag, channels, bits;
        DWORD rate;
        // The length the media type declares, set apart from the real buffer, so a row can claim
        // 15 bytes without allocating less.
        ULONG cbFormat;
        BOOL temporal;
        const GUID* major;
        HRESULT want;
    };
    // Most refused rows differ from an accepted type in a single property, so a wrong result
    // points to the rule that failed. The 16- and 15-byte rows mark the lower limit on the format
    // length.
    const Case cases[] = {
        {"pcm16 mono", 1, 1, 16, 44100, 18, FALSE, &MEDIATYPE_Audio, S_OK},
        {"pcm16 stereo, 16-byte block", 1, 2, 16, 8000, 16, FALSE, &MEDIATYPE_Audio, S_OK},
        {"float32 stereo", 3, 2, 32, 96000, 18, FALSE, &MEDIATYPE_Audio, S_OK},
        {"pcm8", 1, 2, 8, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"pcm24", 1, 2, 24, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"pcm32", 1, 2, 32, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"float64", 3, 2, 64, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"float16", 3, 2, 16, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"3 channels", 1, 3, 16, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"0 channels", 1, 0, 16, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"extensible", 0xFFFE, 2, 16, 44100, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"15-byte block", 1, 2, 16, 44100, 15, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"temporal compression", 1, 2, 16, 44100, 18, TRUE, &MEDIATYPE_Audio, E_INVALIDARG},
        {"video", 1, 2, 16, 44100, 18, FALSE, &MEDIATYPE_Video, E_INVALIDARG},
        {"rate 0", 1, 2, 16, 0, 18, FALSE, &MEDIATYPE_Audio, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // Each row starts from a complete stereo type and then overwrites the fields. The
        // extensible tag is replaced by PCM for this call and written in by hand afterwards, so
        // the block stays a plain 18-byte one.
        CMediaType mt = AudioType(c.tag == 0xFFFE ? WAVE_FORMAT_PCM : c.tag, 2, 44100);
        auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat);
        w->wFormatTag = c.tag;
        w->nChannels = c.channels;
        w->wBitsPerSample = c.bits;
        w->nSamplesPerSec = c.rate;
        w->nBlockAlign = 0;  // wrong on purpose: never looked at
        mt.cbFormat = c.cbFormat;
        mt.bTemporalCompression = c.temporal;
        mt.majortype = *c.major;
        CHECK(v.obj->CheckInputType(&mt) == c.want);
        // Puts back the declared length of 18 before the media type is destroyed.
        mt.cbFormat = 18;
    }
}

TEST_CASE("setting a pin's type captures the format with computed fields and posts code 0 or 1") {
    ComScope com;
    {
        Instance v;
        ISfPlugInProp* prop = v.Get<ISfPlugInProp>(IID_ISfPlugInProp);
        WAVEFORMATEX got = {};
        // With neither a connection nor a host format yet, there is nothing to report.
        CHECK(prop->GetInputFormat(&got) == VFW_E_NOT_CONNECTED);
        NoticeWindow notices;
        HWND hwnd = notices.hwnd;
        REQUIRE(hwnd);
        // From here on, setting a pin's type is announced to this window as WM_COMMAND with this
        // control id in the low word of wParam.
        prop->SetNotifyWindow(hwnd, IDC_FILTER_NOTIFY);
        CMediaType mt = AudioType(WAVE_FORMAT_PCM, 2, 44100);
        auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat);
        // These three fields are deliberately wrong. The captured format must hold values computed
        // from the others: 2 channels * 2 bytes = 4 per frame, 4 * 44100 = 176400 per second, and
        // cbSize 0.
        w->nBlockAlign = 0;
        w->nAvgBytesPerSec = 7;
        w->cbSize = 5;
        auto* source = new TestSource(mt, 4096);
        // Holds the source filter until the matching Release at the end; the sink below is held in
        // the same way.
        source->Filter()->AddRef();
        IPin* in = nullptr;
        v.Get<IBaseFilter>(IID_IBaseFilter)->FindPin(L"In", &in);
        // Gives back the reference that Get took for the FindPin call. The instance still holds
        // its own.
        v.obj->Release();
        REQUIRE(source->Pin()->Connect(in, nullptr) == S_OK);
        CHECK(prop->GetInputFormat(&got) == S_OK);
        CheckFormat(got, {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0});
        MSG msg;
        // The message is posted, not sent, so it waits in this thread's queue. Removing it here
        // keeps the later peek from finding it again.
        REQUIRE(PeekMessageW(&msg, hwnd, WM_COMMAND, WM_COMMAND, PM_REMOVE));
        // The high word carries the notification code and the low word the control id, the usual
        // WM_COMMAND layout.
        CHECK(msg.wParam == ((VELNOR_NOTIFY_INPUT_TYPE << 16) | IDC_FILTER_NOTIFY));
        auto* sink = new TestSink;
        sink->Filter()->AddRef();
        IPin* out = nullptr;
        v.Get<IBaseFilter>(IID_IBaseFilter)->FindPin(L"Out", &out);
        v.obj->Release();
        REQUIRE(out->Connect(sink->Pin(), nullptr) == S_OK);
        REQUIRE(PeekMessageW(&msg, hwnd, WM_COMMAND, WM_COMMAND, PM_REMOVE));
        CHECK(msg.wParam == ((VELNOR_NOTIFY_OUTPUT_TYPE << 16) | IDC_FILTER_NOTIFY));
        // Disconnection keeps the format.
        source->Pin()->Disconnect();
        // Disconnect works on one end of a connection, so each pair needs a call on both pins.
        in->Disconnect();
        out->Disconnect();
        sink->Pin()->Disconnect();
        CHECK(prop->GetInputFormat(&got) == S_OK);
        CHECK(got.nAvgBytesPerSec == 176400);
        prop->SetNotifyWindow(hwnd, 0);
        DestroyWindow(hwnd);
        in->Release();
        out->Release();
        source->Filter()->Release();
        sink->Filter()->Release();
        prop->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("persistence through a memory stream, and the one preset") {
    ComScope com;
    DeleteUserDefault();
    {
        Instance v;
        IPersistStream* ps = v.Get<IPersistStream>(IID_IPersistStream);
        ISfPlugInProp* prop = v.Get<ISfPlugInProp>(IID_ISfPlugInProp);
        // A start value the object would not report, so that the 0.0 below proves GetAdjust wrote
        // it.
        double adj = -1;
        prop->GetAdjust(&adj);
        CHECK(adj == 0.0);
        // A new object counts as dirty before anything has been changed.
        CHECK(ps->IsDirty() == S_OK);
        prop->SetAdjust(-4.5);
        IStream* stream = nullptr;
        REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &stream) == S_OK);
        // TRUE asks Save to clear the dirty flag, which the next check confirms.
        CHECK(ps->Save(stream, TRUE) == S_OK);
        CHECK(ps->IsDirty() == S_FALSE);
        ULARGE_INTEGER max;
        CHECK(ps->GetSizeMax(&max) == S_OK);
        // Four bytes of size, sixteen of interface id and eight for the double: 4 + 16 + 8 = 28.
        CHECK(max.QuadPart == 28);
        HGLOBAL h = nullptr;
        GetHGlobalFromStream(stream, &h);
        // A global memory block may be larger than the data written to it, so this is a lower
        // bound.
        CHECK(GlobalSize(h) >= 28);
        auto* bytes = static_cast<const BYTE*>(GlobalLock(h));
        DWORD size;
        GUID iid;
        double stored;
        // The fields are packed, which puts the double at offset 20, not a multiple of 8. Copying
        // bytes avoids both an unaligned read and the padding a struct would add.
        std::memcpy(&size, bytes, 4);
        std::memcpy(&iid, bytes + 4, 16);
        std::memcpy(&stored, bytes + 20, 8);
        GlobalUnlock(h);
        CHECK(size == 28);
        CHECK(iid == IID_ISfPlugInProp);
        CHECK(stored == -4.5);

        // Moves the value away from the saved one, so that getting -4.5 back can come only from
        // Load.
        prop->SetAdjust(2.0);
        LARGE_INTEGER zero = {};
        // Saving left the stream position behind the written data, so Load would find nothing
        // without going back to the start.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        CHECK(ps->Load(stream) == S_OK);
        prop->GetAdjust(&adj);
        CHECK(adj == -4.5);
        // The stream was created to free its memory on the last release, so the handle and the
        // bytes read above are no longer valid after this.
        stream->Release();

        IStaticFilterPreset* presets = v.Get<IStaticFilterPreset>(IID_IStaticFilterPreset);
        LONG count = 0;
        CHECK(presets->GetPresetCount(&count) == S_OK);
        CHECK(count == 1);
        WCHAR name[64];
        CHECK(presets->GetPresetName(0, name, 64) == S_OK);
        CHECK(std::wstring(name) == L"(Default)");
        CHECK(presets->GetPresetName(1, name, 64) == E_INVALIDARG);
        // The adjustment is -4.5 at this point, so the 0.0 read back shows that the preset was
        // really applied.
        CHECK(presets->ApplyPreset(0) == S_OK);
        prop->GetAdjust(&adj);
        CHECK(adj == 0.0);
        CHECK(presets->ApplyPreset(-1) == E_INVALIDARG);
        presets->Release();
        prop->Release();
        ps->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("ISfAudioTransformFloat: format, results and flags") {
    ComScope com;
    DeleteUserDefault();
    {
        Instance v;
        ISfAudioTransformFloat* host = v.Get<ISfAudioTransformFloat>(IID_ISfAudioTransformFloat);
        ISfPlugInProp* prop = v.Get<ISfPlugInProp>(IID_ISfPlugInProp);
        std::vector<float> buf(4410 * 2);
        // The index runs over the interleaved samples, so left and right get neighbouring points
        // of one sine and their levels are not forced to be equal.
        for (size_t i = 0; i < buf.size(); i++) buf[i] = float(0.25 * std::sin(double(i) * 0.05));
        // Before any format: nothing is metered, nothing fails.
        CHECK(host->Process(buf.data(), 4410, 0) == S_OK);
        int frames = 4410;
        CHECK(host->GetTail(buf.data(), &frames) == S_FALSE);
        double l = -1, r = -1;
        prop->GetLevels(&l, &r);
        CHECK(l == 0.0);

        NoticeWindow notices;
        HWND hwnd = notices.hwnd;
        prop->SetNotifyWindow(hwnd, IDC_FILTER_NOTIFY);
        CHECK(host->StartProcessing(2, 44100) == S_OK);
        WAVEFORMATEX w = {};
        CHECK(prop->GetInputFormat(&w) == S_OK);
        // Two channels of 4-byte floats make 8 bytes per frame, and 8 * 44100 = 352800 per second.
        CheckFormat(w, {WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 352800, 8, 32, 0});
        MSG msg;
        // Starting through the host interface records the format but posts no message, unlike a
        // type set on a pin.
        CHECK_FALSE(PeekMessageW(&msg, hwnd, WM_COMMAND, WM_COMMAND, PM_REMOVE));
        // An arbitrary count that must come back as 0, because no buffer has been processed since
        // StartProcessing.
        frames = 123;
        CHECK(host->GetTail(buf.data(), &frames) == S_FALSE);
        CHECK(frames == 0);

        ReferenceTransform ref;
        ref.Start(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
        std::vector<uint8_t> bytes(reinterpret_cast<BYTE*>(buf.data()), reinterpret_cast<BYTE*>(buf.data()) + buf.size() * 4);
        for (int i = 0; i < 3; i++) {
            // The last argument is 99 here and 0 elsewhere. The reference is given no such value,
            // so matching levels show that it has no effect on the metering.
            CHECK(host->Process(buf.data(), 4410, 99) == S_OK);
            ref.Meter(Continuous, bytes);
        }
        // Kept to prove that GetTail leaves the caller's samples as they were.
        auto before = buf;
        frames = 4410;
        CHECK(host->GetTail(buf.data(), &frames) == S_FALSE);
        CHECK(frames == 4410);
        CHECK(buf == before);
        // Once data has been processed, GetTail meters what the buffer holds as a tail and keeps
        // the frame count while still returning S_FALSE. The second call does the same, so the
        // reference meters two tails.
        ref.Meter(Tail, bytes);
        frames = 4410;
        CHECK(host->GetTail(buf.data(), &frames) == S_FALSE);
        CHECK(frames == 4410);
        ref.Meter(Tail, bytes);
        double refL, refR;
        ref.FinalLevels(&refL, &refR);
        Sleep(150);
        prop->GetLevels(&l, &r);
        CHECK(l == refL);
        CHECK(r == refR);
        CHECK(host->QueryState() == S_FALSE);

        // Levels read above took the change flag; set a new value. An update
        // applies it keeping the envelope, a forced one clears the envelope:
        // each is followed by buffers metered alike by the reference.
        prop->SetAdjust(5.0);
        ref.SetAdjust(5.0);
        MeterParams taken;
        // The reference splits the update in two: take the pending values, then apply them. The
        // second argument of ApplyParams chooses whether the envelope is kept (1) or cleared (0).
        ref.TakeParams(&taken);
        CHECK(host->UpdateParams(0, 0, 0) == S_OK);
        ref.ApplyParams(&taken, 1);
        // The pending change was consumed by the call before, so an unforced update now has
        // nothing to do.
        CHECK(host->UpdateParams(0, 0, 0) == S_FALSE);
        ProcessAndCompare(host, prop, ref, buf, 4410, 3);
        CHECK(host->UpdateParams(1, 0, 0) == S_OK);
        // A forced update returns S_OK even with nothing new. No buffer comes between the two
        // calls, so the reference needs to clear its envelope just once to match.
        CHECK(host->UpdateParams(1, 0, 0) == S_OK);
        ref.ApplyParams(&taken, 0);
        ProcessAndCompare(host, prop, ref, buf, 4410, 3);
        double clearedL, clearedR;
        ref.FinalLevels(&clearedL, &clearedR);
        {
            // Had the forced update kept the envelope, the levels would differ.
            ReferenceTransform kept;
            // Given the same adjustment and samples but never cleared, this reference shows that
            // the comparison above can tell the two behaviours apart.
            kept.Start(WAVE_FORMAT_IEEE_FLOAT, 2, 44100);
            kept.SetAdjust(5.0);
            for (int i = 0; i < 9; i++) kept.Meter(Continuous, bytes);
            double keptL, keptR;
            kept.FinalLevels(&keptL, &keptR);
            CHECK(keptL != clearedL);
        }

        CHECK(host->StopProcessing() == S_OK);
        // Stopping resets the readout at once, with no wait for the shown block to run out.
        prop->GetLevels(&l, &r);
        CHECK(l == 0.0);
        CHECK(host->QueryState() == S_FALSE);

        // A rate of 0 keeps the engine idle; a new run forgets the data flag.
        CHECK(host->StartProcessing(2, 0) == S_OK);
        frames = 77;
        CHECK(host->GetTail(buf.data(), &frames) == S_FALSE);
        CHECK(frames == 0);
        for (int i = 0; i < 3; i++) CHECK(host->Process(buf.data(), 4410, 0) == S_OK);
        // Process still succeeded at rate 0, but nothing may have been metered.
        prop->GetLevels(&l, &r);
        CHECK(l == 0.0);
        // Six channels are taken as they come: channels 0 and 1 of every
        // six-sample frame are metered.
        CHECK(host->StartProcessing(6, 48000) == S_OK);
        prop->GetInputFormat(&w);
        // Six 4-byte samples per frame: 6 * 4 = 24.
        CHECK(w.nBlockAlign == 24);
        std::vector<float> six(4800 * 6);
        // The remainder of i / 6 is the channel and the quotient the frame, so the amplitude is
        // 0.1 times the channel number plus one. Index 7 is channel 1 of frame 1 and gets 0.2 *
        // sin(0.02).
        for (size_t i = 0; i < six.size(); i++)
            six[i] = float(0.1 * double(i % 6 + 1) * std::sin(double(i / 6) * 0.02));
        ReferenceTransform ref6;
        ref6.Start(WAVE_FORMAT_IEEE_FLOAT, 6, 48000);
        // The adjustment set earlier outlasts StopProcessing and StartProcessing, so a fresh
        // reference has to be given 5.0 as well.
        ref6.SetAdjust(5.0);
        ProcessAndCompare(host, prop, ref6, six, 4800, 3);
        ref6.FinalLevels(&refL, &refR);
        CHECK(refR > refL);  // channel 1 is twice as loud as channel 0
        prop->SetNotifyWindow(hwnd, 0);
        DestroyWindow(hwnd);
        // Both interfaces must be given back before the instance leaves scope, or the live count
        // below would not reach 0.
        prop->Release();
        host->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}
