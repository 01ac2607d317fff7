// The DMO "Velnor" hosted by Wine's DMO Wrapper Filter in real graphs:
// File Source (Async) -> WAVE Parser -> DMO Wrapper (Velnor) -> Sample Grabber
// -> Null Renderer, with the DMO found and created through its registration.
#include <dmodshow.h>

#include "dmo_support.h"
#include "graph_support.h"

using namespace velnor_test;

namespace {

// Source and parser, then `middle` (null: none), grabber and renderer.
struct DmoGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, parser, wrapper, grabberFilter, renderer;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<ISfPlugInProp> prop;
    SampleRecorder recorder;

    // Builds and connects the whole chain, and any failed step ends the test case. With a null
    // middle the parser feeds the grabber directly, and wrapper and prop stay null.
    DmoGraph(const std::wstring& path, IBaseFilter* middle) {
        REQUIRE(SUCCEEDED(CreateGraphWithoutClock(&graph)));
        REQUIRE(SUCCEEDED(graph->AddSourceFilter(path.c_str(), L"Source", &source)));
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           parser.Out())));
        REQUIRE(SUCCEEDED(graph->AddFilter(parser, L"Parser")));
        REQUIRE(SUCCEEDED(AddGrabberAndRenderer(graph, &recorder, &grabberFilter, &grabber, &renderer)));
        std::vector<IBaseFilter*> chain = {source, parser};
        if (middle) {
            // Writing to p directly takes no reference, so the AddRef below supplies the one that
            // the ComPtr will release. The caller keeps its own.
            wrapper.p = middle;
            middle->AddRef();
            REQUIRE(SUCCEEDED(graph->AddFilter(middle, L"Velnor")));
            REQUIRE(SUCCEEDED(middle->QueryInterface(IID_ISfPlugInProp, prop.Out())));
            // The tests expect the bytes to come out as they went in, so the adjustment is set
            // before any data flows.
            REQUIRE(prop->SetAdjust(0.0) == S_OK);
            chain.push_back(middle);
        }
        chain.push_back(grabberFilter);
        chain.push_back(renderer);
        // Works downstream and looks up pins at each step, because a parser commonly has no output
        // pin until its input is connected.
        for (size_t i = 0; i + 1 < chain.size(); i++) {
            ComPtr<IPin> out, in;
            out.p = FindPinByDir(chain[i], PINDIR_OUTPUT);
            in.p = FindPinByDir(chain[i + 1], PINDIR_INPUT);
            REQUIRE(out.p);
            REQUIRE(in.p);
            // ConnectDirect adds no filters in between, so the data passes through exactly the
            // chain listed above.
            REQUIRE(graph->ConnectDirect(out, in, nullptr) == S_OK);
        }
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaControl, control.Out())));
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaEventEx, events.Out())));
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaSeeking, seeking.Out())));
    }

    // Runs to EC_COMPLETE and returns how many arrived.
    int RunToCompletion() {
        // The recorder then holds this run alone, which lets a second run be compared by itself.
        recorder.Clear();
        REQUIRE(SUCCEEDED(control->Run()));
        int completes = 0;
        // Gives up after 20 seconds, so a graph that never completes yields 0 instead of hanging
        // the test.
        const DWORD deadline = GetTickCount() + 20000;
        while (GetTickCount() < deadline && completes == 0) {
            long code;
            LONG_PTR p1, p2;
            if (events->GetEvent(&code, &p1, &p2, 50) != S_OK) continue;
            // Every event taken from the queue may carry resources and has to be freed, whatever
            // its code.
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) completes++;
        }
        long code;
        LONG_PTR p1, p2;
        // Goes on reading until 200 ms pass without an event, so that a duplicate EC_COMPLETE is
        // counted. Callers expect exactly 1.
        while (events->GetEvent(&code, &p1, &p2, 200) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) completes++;
        }
        return completes;
    }
};

// The DMO Wrapper Filter holding a fresh Velnor DMO.
IBaseFilter* NewWrapper(ComPtr<IBaseFilter>& f) {
    // The reference stays in f and the returned pointer is borrowed, so f must still be alive when
    // a DmoGraph takes its own.
    EnsureVelnorRegistered();
    REQUIRE(CoCreateInstance(CLSID_DMOWrapperFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.Out()) == S_OK);
    ComPtr<IDMOWrapperFilter> init;
    REQUIRE(f->QueryInterface(IID_IDMOWrapperFilter, init.Out()) == S_OK);
    // The wrapper has no DMO, and so no pins to connect, until Init; this must come before it
    // joins a graph.
    REQUIRE(init->Init(CLSID_VelnorDmo, DMOCATEGORY_AUDIO_EFFECT) == S_OK);
    return f;
}

// Puts the recorded buffers back into one stream, which drops their boundaries; the tests compare
// those separately.
std::vector<uint8_t> Joined(const SampleRecorder& rec) {
    std::vector<uint8_t> all;
    for (const auto& s : rec.samples) all.insert(all.end(), s.begin(), s.end());
    return all;
}

}  // namespace

TEST_CASE("through Wine's DMO Wrapper: bytes, times and buffers as the parser's, levels as the filter's engine, "
          "EC_COMPLETE, stop, seek and run again") {
    ComScope com;
    DeleteUserDefault();
    struct Case {
        WORD channels;
        DWORD rate;
    };
    for (const Case& c : {Case{1, 8000}, Case{2, 44100}, Case{1, 48000}, Case{2, 96000}}) {
        CAPTURE(c.channels);
        CAPTURE(c.rate);
        // Two and a half seconds plus three frames, for example 20003 frames at 8000 Hz, so the
        // length is not a round fraction of a second.
        const int frames = int(c.rate * 5 / 2) + 3;
        const auto data = MakePcm16(c.channels, int(c.rate), frames);
        const auto path = WriteWav(L"dmo_" + std::to_wstring(c.channels) + L"_" + std::to_wstring(c.rate) + L".wav",
                                   FmtChunk(WAVE_FORMAT_PCM, c.channels, c.rate, 16), data);
        // What the parser hands on by itself, and what Velnor's filter hands on.
        DmoGraph bare(path, nullptr);
        // This run without Velnor supplies the expected buffers and times, so the test does not
        // depend on how the parser cuts the file.
        REQUIRE(bare.RunToCompletion() == 1);
        REQUIRE(SUCCEEDED(bare.control->Stop()));
        CHECK(Joined(bare.recorder) == data);
        {
            ComPtr<IBaseFilter> w;
            DmoGraph g(path, NewWrapper(w));
            CHECK(g.RunToCompletion() == 1);
            CHECK(Joined(g.recorder) == data);
            // Stricter than the joined bytes: the vectors are equal only if the stream is also
            // divided into the same buffers.
            CHECK(g.recorder.samples == bare.recorder.samples);
            CHECK(g.recorder.times == bare.recorder.times);
            CheckStreamLevels(g.prop, g.recorder.samples, WAVE_FORMAT_PCM, c.channels, c.rate, 1200);
            REQUIRE(SUCCEEDED(g.control->Stop()));
            LONGLONG zero = 0;
            // The first run ended at the end of the file, so the start position goes back to 0
            // before the second; the stop position is left alone.
            REQUIRE(SUCCEEDED(g.seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                                       AM_SEEKING_NoPositioning)));
            CHECK(g.RunToCompletion() == 1);
            CHECK(Joined(g.recorder) == data);
            CHECK(g.recorder.times == bare.recorder.times);
            // The recorder holds just the second run's samples, so levels carried over from the
            // first run would not match.
            CheckStreamLevels(g.prop, g.recorder.samples, WAVE_FORMAT_PCM, c.channels, c.rate, 1200);
            REQUIRE(SUCCEEDED(g.control->Stop()));
        }
        // Asked after the scope that held the wrapper, when no Velnor object should remain. The
        // bare graph is still alive but contains none.
        CHECK(VelnorCanUnloadNow() == S_OK);
    }
}

TEST_CASE("a file metered through the DMO and through the filter gives the same buffers and the same levels") {
    ComScope com;
    DeleteUserDefault();
    const DWORD rate = 44100;
    // Three seconds of stereo, 132300 frames.
    const auto data = MakePcm16(2, int(rate), int(rate * 3));
    const auto path = WriteWav(L"dmo_vs_filter.wav", FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16), data);
    ComPtr<IBaseFilter> filter, w;
    REQUIRE(CreateVelnor(IID_IBaseFilter, filter.Out()) == S_OK);
    DmoGraph viaFilter(path, filter);
    // Both graphs exist side by side, each with its own instance, so this also shows that the two
    // do not disturb each other's levels.
    DmoGraph viaDmo(path, NewWrapper(w));
    REQUIRE(viaFilter.RunToCompletion() == 1);
    REQUIRE(viaDmo.RunToCompletion() == 1);
    // The filter adds its buffer of silence after the file; the DMO adds nothing.
    auto filtered = viaFilter.recorder.samples;
    // Checked before pop_back, so that removing the last buffer takes away the extra one and not a
    // part of the file.
    REQUIRE(filtered.size() == viaDmo.recorder.samples.size() + 1);
    filtered.pop_back();
    CHECK(filtered == viaDmo.recorder.samples);
    // Both readouts are the engine's over those buffers (the filter's with its tail).
    CheckStreamLevels(viaDmo.prop, viaDmo.recorder.samples, WAVE_FORMAT_PCM, 2, rate, 1200);
    ReferenceTransform ref;
    ref.Start(WAVE_FORMAT_PCM, 2, rate);
    // Feeds the reference what the filter metered: the last buffer counts as the tail, and the
    // others follow the discontinuity flag the grabber recorded. Without the flags the reference
    // would run on across breaks where the filter starts afresh.
    for (size_t i = 0; i < viaFilter.recorder.samples.size(); i++) {
        const bool tail = i + 1 == viaFilter.recorder.samples.size();
        ref.Meter(tail ? Tail : viaFilter.recorder.discontinuity[i] ? Discontinuity : Continuous,
                  viaFilter.recorder.samples[i]);
    }
    // The two pairs start alike, so the checks rely on the REQUIRE that GetLevels succeeded.
    double refL = -1, refR = -1, l = -1, r = -1;
    ref.FinalLevels(&refL, &refR);
    REQUIRE(viaFilter.prop->GetLevels(&l, &r) == S_OK);
    // Compared without a tolerance: the same calculation over the same buffers must give the same
    // double.
    CHECK(l == refL);
    CHECK(r == refR);
    viaFilter.control->Stop();
    viaDmo.control->Stop();
}

TEST_CASE("DMOEnum lists Velnor among the audio effects for PCM and float, by name; unregistering removes it") {
    ComScope com;
    EnsureVelnorRegistered();
    auto listed = [](const GUID& subtype) {
        // Used for input and output alike, so an effect is listed only if it is registered for
        // this type on both sides.
        DMO_PARTIAL_MEDIATYPE t = {MEDIATYPE_Audio, subtype};
        ComPtr<IEnumDMO> e;
        REQUIRE(DMOEnum(DMOCATEGORY_AUDIO_EFFECT, 0, 1, &t, 1, &t, &e) == S_OK);
        CLSID clsid;
        WCHAR* name = nullptr;
        DWORD got = 0;
        bool found = false;
        // Takes one entry at a time; at the end of the list Next no longer returns S_OK.
        while (e->Next(1, &clsid, &name, &got) == S_OK && got == 1) {
            if (clsid == CLSID_VelnorDmo) {
                found = true;
                CHECK(std::wstring(name) == L"Velnor");
            }
            // The enumerator allocates a name for each entry, so it is freed for the other effects
            // too.
            CoTaskMemFree(name);
        }
        return found;
    };
    CHECK(listed(MEDIASUBTYPE_PCM));
    CHECK(listed(MEDIASUBTYPE_IEEE_FLOAT));
    // A type Velnor is not registered for, which shows that the enumeration does filter and the
    // two hits above mean something.
    CHECK_FALSE(listed(MEDIASUBTYPE_MPEG1AudioPayload));
    WCHAR name[80] = {};
    CHECK(DMOGetName(CLSID_VelnorDmo, name) == S_OK);
    CHECK(std::wstring(name) == L"Velnor");
    // Unregistering has to remove both traces: the entry in the DMO list and the COM class, whose
    // creation then fails with REGDB_E_CLASSNOTREG.
    REQUIRE(RunRegsvr32(VelnorDllPath(), true) == 0);
    CHECK_FALSE(listed(MEDIASUBTYPE_PCM));
    ComPtr<IMediaObject> gone;
    CHECK(CoCreateInstance(CLSID_VelnorDmo, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, gone.Out()) ==
          REGDB_E_CLASSNOTREG);
    // Puts the registration back, since other tests create the DMO through it, and shows that
    // registering after a removal works.
    REQUIRE(RunRegsvr32(VelnorDllPath()) == 0);
    CHECK(listed(MEDIASUBTYPE_PCM));
}
