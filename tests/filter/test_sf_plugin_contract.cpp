// Velnor from the registered velnor.dll held to the pin contract that the
// platform's own pass-through filters keep, with small filters of our own as
// its peers: allocator sizes, quality messages, the pin and media type
// enumerators, connection results and the order in which types are tried.
#include "com_support.h"
#include "dll_support.h"
#include "test_filters.h"

#include <functional>
#include <vector>

using namespace velnor_test;

namespace {

CMediaType Pcm8Type() {
    CMediaType mt = AudioType(WAVE_FORMAT_PCM, 2, 44100);
    auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat);
    w->wBitsPerSample = 8;
    w->nBlockAlign = 2;
    w->nAvgBytesPerSec = 88200;
    return mt;
}

CMediaType WithSampleSize(CMediaType mt, ULONG size) {
    mt.SetSampleSize(size);
    return mt;
}

// The fields a connection's type is told apart by, sample size included.
bool SameType(const AM_MEDIA_TYPE& a, const CMediaType& b) {
    return CMediaType(a) == b && a.lSampleSize == b.lSampleSize && a.bFixedSizeSamples == b.bFixedSizeSamples;
}

// Our source -> Velnor (from the DLL) -> our sink, all three in Wine's
// filter graph so that Velnor can have the graph reconnect a pin. The input
// is connected with `upstream`; the output is left to the test.
struct Rig {
    ComPtr<IGraphBuilder> graph;
    TestSource* source;
    TestSink* sink;
    ComPtr<IBaseFilter> velnor;
    ComPtr<IPin> in, out;

    explicit Rig(const CMediaType& upstream, LONG cbBuffer = 4096) {
        source = new TestSource(upstream, cbBuffer);
        source->Filter()->AddRef();
        sink = new TestSink;
        sink->Filter()->AddRef();
        REQUIRE(CreateVelnor(IID_IBaseFilter, velnor.Out()) == S_OK);
        REQUIRE(SUCCEEDED(
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out())));
        REQUIRE(graph->AddFilter(source->Filter(), L"Source") == S_OK);
        REQUIRE(graph->AddFilter(velnor, L"Velnor") == S_OK);
        REQUIRE(graph->AddFilter(sink->Filter(), L"Sink") == S_OK);
        REQUIRE(velnor->FindPin(L"In", &in) == S_OK);
        REQUIRE(velnor->FindPin(L"Out", &out) == S_OK);
    }
    ~Rig() {
        graph->RemoveFilter(sink->Filter());
        graph->RemoveFilter(velnor);
        graph->RemoveFilter(source->Filter());
        in.Reset();
        out.Reset();
        velnor.Reset();
        graph.Reset();
        source->Filter()->Release();
        sink->Filter()->Release();
    }
    void ConnectInput() { REQUIRE(graph->ConnectDirect(source->Pin(), in, nullptr) == S_OK); }
    bool Connected(IPin* p) {
        ComPtr<IPin> peer;
        return p->ConnectedTo(&peer) == S_OK;
    }
};

// The types of the connection tables: upstream delivers `upstream` and can
// deliver `other` when the graph reconnects it, but not `foreign`.
struct Formats {
    const CMediaType upstream = AudioType(WAVE_FORMAT_PCM, 2, 44100);
    const CMediaType other = AudioType(WAVE_FORMAT_PCM, 2, 48000);
    const CMediaType foreign = AudioType(WAVE_FORMAT_PCM, 1, 22050);

    // A rig with the input connected, the output left for the case.
    void Prepare(Rig& rig, const std::vector<CMediaType>& sinkOffers) const {
        rig.source->m_pin.alsoAccepts = {other};
        rig.ConnectInput();
        rig.sink->m_pin.offers = sinkOffers;
    }
};

// Every object of ours and of the DLL is gone once a case has let go.
void CheckNothingLeft(int line) {
    CAPTURE(line);
    CHECK(ModuleCounts::LiveObjects() == 0);
    CHECK(VelnorCanUnloadNow() == S_OK);
}

// The pin's connection type, checked against `want` field by field.
void CheckConnectionType(IPin* pin, const CMediaType& want, int line) {
    CAPTURE(line);
    AM_MEDIA_TYPE mt = {};
    REQUIRE(pin->ConnectionMediaType(&mt) == S_OK);
    CHECK(SameType(mt, want));
    FreeMediaType(mt);
}

}  // namespace

TEST_CASE("the allocator Velnor hands upstream refuses sizes whose products wrap and keeps what it had") {
    ComScope com;
    {
        ComPtr<IBaseFilter> velnor;
        REQUIRE(CreateVelnor(IID_IBaseFilter, velnor.Out()) == S_OK);
        ComPtr<IPin> in;
        REQUIRE(velnor->FindPin(L"In", &in) == S_OK);
        ComPtr<IMemInputPin> mem;
        REQUIRE(in->QueryInterface(IID_IMemInputPin, mem.Out()) == S_OK);
        ComPtr<IMemAllocator> alloc;
        REQUIRE(mem->GetAllocator(&alloc) == S_OK);
        ALLOCATOR_PROPERTIES good = {2, 4096, 4, 0}, got = {};
        REQUIRE(alloc->SetProperties(&good, &got) == S_OK);
        const struct {
            int line;
            ALLOCATOR_PROPERTIES want;
        } wrapping[] = {
            {__LINE__, {1, 0x7FFFFFFF, 16, 0}},  // was granted a size of -2^31
            {__LINE__, {4, 0x40000000, 1, 0}},   // 2^32: no memory at all on x86
            {__LINE__, {16, 0x10000001, 1, 0}},  // wraps to 16 bytes on x86
        };
        for (const auto& c : wrapping) {
            CAPTURE(c.line);
            ALLOCATOR_PROPERTIES want = c.want;
            got = {-7, -7, -7, -7};
            CHECK(alloc->SetProperties(&want, &got) == E_OUTOFMEMORY);
            CHECK(got.cbBuffer == -7);
            ALLOCATOR_PROPERTIES now = {};
            REQUIRE(alloc->GetProperties(&now) == S_OK);
            CHECK(now.cBuffers == 2);
            CHECK(now.cbBuffer == 4096);
        }
        // What was in force still commits and serves whole buffers.
        REQUIRE(alloc->Commit() == S_OK);
        ComPtr<IMediaSample> s;
        REQUIRE(alloc->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
        CHECK(s->GetSize() == 4096);
        s.Reset();
        alloc->Decommit();
    }
    CheckNothingLeft(__LINE__);

    // A source that sizes Velnor's allocator so cannot connect; before, it
    // connected and its first buffers were not backed by memory on x86.
    const struct {
        int line;
        LONG cbBuffer, cBuffers;
    } sources[] = {{__LINE__, 0x40000000, 4}, {__LINE__, 0x10000001, 16}, {__LINE__, 0x7FFFFFFF, 1}};
    for (const auto& c : sources) {
        CAPTURE(c.line);
        {
            Rig rig(AudioType(WAVE_FORMAT_PCM, 2, 44100), c.cbBuffer);
            rig.source->m_pin.m_cBuffers = c.cBuffers;
            CHECK(rig.source->Pin()->Connect(rig.in, nullptr) == E_OUTOFMEMORY);
            CHECK_FALSE(rig.Connected(rig.in));
            CHECK_FALSE(rig.Connected(rig.source->Pin()));
        }
        CheckNothingLeft(__LINE__);
    }
}

TEST_CASE("quality messages from downstream go upstream, or to the sink set on the input pin") {
    ComScope com;
    {
        Rig rig(AudioType(WAVE_FORMAT_PCM, 2, 44100));
        ComPtr<IQualityControl> inQc, outQc;
        REQUIRE(rig.in->QueryInterface(IID_IQualityControl, inQc.Out()) == S_OK);
        REQUIRE(rig.out->QueryInterface(IID_IQualityControl, outQc.Out()) == S_OK);
        QualityRecorder manager;  // a quality manager set with SetSink
        QualityRecorder& upstream = rig.source->m_pin.quality;
        const Quality q = {Famine, 800, -250000, 1230000};
        IBaseFilter* const downstream = rig.sink->Filter();
        auto same = [](const Quality& a, const Quality& b) {
            return a.Type == b.Type && a.Proportion == b.Proportion && a.Late == b.Late && a.TimeStamp == b.TimeStamp;
        };
        auto arrived = [&](QualityRecorder& r, size_t count, int line) {
            CAPTURE(line);
            REQUIRE(r.senders.size() == count);
            CHECK(r.senders.back() == rig.velnor.p);  // Velnor sends it on as its own
            CHECK(same(r.qualities.back(), q));
        };

        // Quality messages travel upstream; one sent to an input pin goes nowhere.
        CHECK(inQc->Notify(downstream, q) == S_OK);
        // Nothing upstream yet, nothing set: not found.
        CHECK(outQc->Notify(downstream, q) == VFW_E_NOT_FOUND);

        // The sink set on the input pin takes what the output pin is sent.
        CHECK(inQc->SetSink(&manager) == S_OK);
        CHECK(outQc->Notify(downstream, q) == S_OK);
        arrived(manager, 1, __LINE__);
        manager.result = E_FAIL;
        CHECK(outQc->Notify(downstream, q) == E_FAIL);  // its answer comes back
        manager.result = S_OK;
        CHECK(inQc->SetSink(nullptr) == S_OK);
        CHECK(outQc->Notify(downstream, q) == VFW_E_NOT_FOUND);
        // The output pin's own sink is not where its messages go.
        CHECK(outQc->SetSink(&manager) == S_OK);
        CHECK(outQc->Notify(downstream, q) == VFW_E_NOT_FOUND);
        CHECK(manager.senders.size() == 2);
        CHECK(outQc->SetSink(nullptr) == S_OK);

        // Connected to a pin without IQualityControl: not found either.
        rig.source->m_pin.qualityControl = false;
        rig.ConnectInput();
        CHECK(outQc->Notify(downstream, q) == VFW_E_NOT_FOUND);
        rig.source->m_pin.qualityControl = true;

        // From the real downstream peer, through the connection, to the pin upstream.
        REQUIRE(rig.out->Connect(rig.sink->Pin(), nullptr) == S_OK);
        ComPtr<IQualityControl> fromSink;
        REQUIRE(rig.sink->m_pin.GetConnected()->QueryInterface(IID_IQualityControl, fromSink.Out()) == S_OK);
        CHECK(fromSink.p == outQc.p);
        CHECK(fromSink->Notify(downstream, q) == S_OK);
        arrived(upstream, 1, __LINE__);
        upstream.result = E_FAIL;
        CHECK(fromSink->Notify(downstream, q) == E_FAIL);
        upstream.result = S_OK;
        CHECK(inQc->Notify(downstream, q) == S_OK);  // still not passed on from the input pin
        CHECK(upstream.senders.size() == 2);

        CHECK(inQc->SetSink(&manager) == S_OK);  // a sink takes precedence over upstream
        CHECK(fromSink->Notify(downstream, q) == S_OK);
        arrived(manager, 3, __LINE__);
        CHECK(upstream.senders.size() == 2);
        CHECK(inQc->SetSink(nullptr) == S_OK);
        CHECK(outQc->SetSink(&manager) == S_OK);
        CHECK(fromSink->Notify(downstream, q) == S_OK);
        arrived(upstream, 3, __LINE__);
        CHECK(manager.senders.size() == 3);
        CHECK(outQc->SetSink(nullptr) == S_OK);

        // Disconnected again: nowhere to go.
        fromSink.Reset();
        REQUIRE(rig.graph->Disconnect(rig.in) == S_OK);
        REQUIRE(rig.graph->Disconnect(rig.source->Pin()) == S_OK);
        CHECK(outQc->Notify(downstream, q) == VFW_E_NOT_FOUND);
        CHECK(upstream.senders.size() == 3);
    }
    CheckNothingLeft(__LINE__);
}

TEST_CASE("pin enumerator: Skip past the end leaves the position; the media type enumerators handed out end there") {
    ComScope com;
    {
        Rig rig(AudioType(WAVE_FORMAT_PCM, 2, 44100));
        ComPtr<IEnumPins> e1, e2;
        REQUIRE(rig.velnor->EnumPins(&e1) == S_OK);
        REQUIRE(e1->Clone(&e2) == S_OK);
        CHECK(e1->Skip(3) == S_FALSE);
        CHECK(e1->Skip(2) == S_OK);  // still at the start
        CHECK(e1->Skip(1) == S_FALSE);
        IPin* pins[2] = {};
        CHECK(e1->Next(1, pins, nullptr) == S_FALSE);
        REQUIRE(e2->Next(1, pins, nullptr) == S_OK);  // the clone did not move
        CHECK(pins[0] == rig.in.p);
        pins[0]->Release();
        CHECK(e1->Reset() == S_OK);
        CHECK(e1->Skip(1) == S_OK);
        CHECK(e1->Skip(2) == S_FALSE);
        REQUIRE(e1->Next(1, pins, nullptr) == S_OK);
        CHECK(pins[0] == rig.out.p);
        pins[0]->Release();

        // The output offers what upstream offers, one type here; skipping
        // past its end leaves the enumerator at the end, as the platform's
        // media type enumerators do.
        rig.ConnectInput();
        ComPtr<IEnumMediaTypes> t1, t2;
        REQUIRE(rig.out->EnumMediaTypes(&t1) == S_OK);
        REQUIRE(t1->Clone(&t2) == S_OK);
        AM_MEDIA_TYPE* mts[2] = {};
        CHECK(t1->Skip(2) == S_FALSE);
        CHECK(t1->Skip(1) == S_FALSE);
        CHECK(t1->Next(1, mts, nullptr) == S_FALSE);
        CHECK(t1->Reset() == S_OK);
        CHECK(t1->Skip(1) == S_OK);
        CHECK(t1->Skip(1) == S_FALSE);
        CHECK(t1->Next(1, mts, nullptr) == S_FALSE);
        REQUIRE(t2->Next(1, mts, nullptr) == S_OK);
        CHECK(CMediaType(*mts[0]) == rig.source->m_pin.m_offer);
        DeleteMediaType(mts[0]);
    }
    CheckNothingLeft(__LINE__);
}

TEST_CASE("connecting the output: a refused full type, and no acceptable type on either side, each with its own code") {
    ComScope com;
    const Formats f;
    const CMediaType &upstream = f.upstream, &other = f.other, &foreign = f.foreign;
    CMediaType noFormat = upstream;
    noFormat.SetFormatType(&FORMAT_None);
    noFormat.SetFormat(nullptr, 0);
    AM_MEDIA_TYPE video = {};
    video.majortype = MEDIATYPE_Video;
    AM_MEDIA_TYPE floatOnly = {};
    floatOnly.majortype = MEDIATYPE_Audio;
    floatOnly.subtype = MEDIASUBTYPE_IEEE_FLOAT;
    const auto refuseAll = [](const CMediaType&) { return false; };
    const auto only8Bit = [](const CMediaType& mt) {
        return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)->wBitsPerSample == 8;
    };
    const CMediaType pcm8 = Pcm8Type();
    const struct {
        int line;
        const AM_MEDIA_TYPE* pmt;
        std::vector<CMediaType> sinkOffers;
        std::function<bool(const CMediaType&)> sinkAccepts;
        HRESULT hr;
    } cases[] = {
        // A fully specified type that cannot be had: that type is refused.
        {__LINE__, &pcm8, {}, nullptr, VFW_E_TYPE_NOT_ACCEPTED},      // Velnor refuses it
        {__LINE__, &foreign, {}, nullptr, VFW_E_TYPE_NOT_ACCEPTED},   // upstream could not deliver it
        {__LINE__, &noFormat, {}, nullptr, VFW_E_TYPE_NOT_ACCEPTED},  // no format block
        {__LINE__, &upstream, {}, refuseAll, VFW_E_TYPE_NOT_ACCEPTED},  // downstream refuses it
        // No type, or a partial one, and nothing on either side fits.
        {__LINE__, nullptr, {}, refuseAll, VFW_E_NO_ACCEPTABLE_TYPES},
        {__LINE__, nullptr, {other, foreign}, refuseAll, VFW_E_NO_ACCEPTABLE_TYPES},
        {__LINE__, nullptr, {pcm8}, only8Bit, VFW_E_NO_ACCEPTABLE_TYPES},
        {__LINE__, &video, {other}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES},
        {__LINE__, &floatOnly, {other}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES},
        // And what does fit connects.
        {__LINE__, &upstream, {}, nullptr, S_OK},
        {__LINE__, &other, {}, nullptr, S_OK},
        {__LINE__, nullptr, {pcm8, foreign}, nullptr, S_OK},
    };
    for (const auto& c : cases) {
        CAPTURE(c.line);
        {
            Rig rig(upstream);
            f.Prepare(rig, c.sinkOffers);
            rig.sink->m_pin.accepts = c.sinkAccepts;
            CHECK(rig.out->Connect(rig.sink->Pin(), c.pmt) == c.hr);
            CHECK(rig.Connected(rig.out) == (c.hr == S_OK));
            CHECK(rig.Connected(rig.sink->Pin()) == (c.hr == S_OK));
            CHECK(rig.Connected(rig.in));  // a failed attempt leaves the input alone
            if (c.hr != S_OK) CheckConnectionType(rig.in, upstream, c.line);
            rig.graph->Disconnect(rig.out);
            rig.graph->Disconnect(rig.sink->Pin());
        }
        CheckNothingLeft(__LINE__);
    }
}

TEST_CASE("connecting the output with no type or a partial one tries downstream's types first, then upstream's") {
    ComScope com;
    const Formats f;
    const CMediaType &upstream = f.upstream, &other = f.other, &foreign = f.foreign;
    const CMediaType upstreamSized = WithSampleSize(upstream, 444);   // equal but for the sample size
    AM_MEDIA_TYPE audio = {};
    audio.majortype = MEDIATYPE_Audio;
    AM_MEDIA_TYPE pcm = audio;
    pcm.subtype = MEDIASUBTYPE_PCM;
    const struct {
        int line;
        const AM_MEDIA_TYPE* pmt;
        std::vector<CMediaType> sinkOffers;
        const CMediaType* output;  // the type the output connects with
        const CMediaType* input;   // and the input ends with
        DWORD rate;                // the format Velnor meters
    } cases[] = {
        {__LINE__, nullptr, {}, &upstream, &upstream, 44100},
        {__LINE__, nullptr, {other}, &other, &other, 48000},  // the input is reconnected to match
        {__LINE__, nullptr, {Pcm8Type(), other, upstream}, &other, &other, 48000},
        {__LINE__, nullptr, {foreign}, &upstream, &upstream, 44100},  // downstream's, unless upstream cannot
        {__LINE__, nullptr, {upstreamSized}, &upstreamSized, &upstream, 44100},
        {__LINE__, &audio, {other}, &other, &other, 48000},
        {__LINE__, &pcm, {foreign, other}, &other, &other, 48000},
    };
    for (const auto& c : cases) {
        CAPTURE(c.line);
        {
            Rig rig(upstream);
            f.Prepare(rig, c.sinkOffers);
            REQUIRE(rig.out->Connect(rig.sink->Pin(), c.pmt) == S_OK);
            CheckConnectionType(rig.out, *c.output, c.line);
            CheckConnectionType(rig.sink->Pin(), *c.output, c.line);
            CheckConnectionType(rig.in, *c.input, c.line);
            CheckConnectionType(rig.source->Pin(), *c.input, c.line);
            ComPtr<ISfPlugInProp> prop;
            REQUIRE(rig.velnor->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
            WAVEFORMATEX wfx = {};
            REQUIRE(prop->GetInputFormat(&wfx) == S_OK);
            CHECK(wfx.nSamplesPerSec == c.rate);
            rig.graph->Disconnect(rig.out);
            rig.graph->Disconnect(rig.sink->Pin());
        }
        CheckNothingLeft(__LINE__);
    }
}
