// Velnor in real graphs of Wine's components:
// File Source (Async) -> WAVE Parser -> Velnor -> Sample Grabber -> Null Renderer,
// with Velnor created from the registered velnor.dll by its CLSID.
#include "dll_support.h"
#include "graph_support.h"

using namespace velnor_test;

namespace {

// One graph around a Velnor instance, built from a WAV file.
struct WavGraph {
    // Members are released in reverse order of declaration, so the pins and control interfaces go
    // before the filters and the graph goes last. The recorder is handed on by address in the
    // constructor, so a WavGraph has to stay where it was built.
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, parser, velnor, grabberFilter, renderer;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<ISfPlugInProp> prop;
    ComPtr<IPin> parserOut, velnorIn, velnorOut;
    SampleRecorder recorder;
    // Kept as a result instead of being required in the constructor, so that the test case judges
    // it. It stays E_FAIL until the constructor's last step.
    HRESULT hrVelnorConnect = E_FAIL;

    // Builds everything up to Velnor's input and leaves the downstream half to ConnectDownstream.
    // ConnectDirect is used because the graph manager then puts no converter between the pins,
    // which would hide what Velnor itself accepts.
    explicit WavGraph(const std::wstring& path) {
        REQUIRE(SUCCEEDED(CreateGraphWithoutClock(&graph)));
        REQUIRE(SUCCEEDED(graph->AddSourceFilter(path.c_str(), L"Source", &source)));
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           parser.Out())));
        REQUIRE(SUCCEEDED(graph->AddFilter(parser, L"Parser")));
        REQUIRE(SUCCEEDED(ConnectByDir(graph, source, parser)));
        parserOut.p = FindPinByDir(parser, PINDIR_OUTPUT);
        REQUIRE(parserOut.p);

        REQUIRE(CreateVelnor(IID_IBaseFilter, velnor.Out()) == S_OK);
        REQUIRE(SUCCEEDED(velnor->QueryInterface(IID_ISfPlugInProp, prop.Out())));
        // CheckLevels never sets an adjustment on its reference, so the value is fixed here
        // instead of relying on what a new instance starts with.
        prop->SetAdjust(0.0);
        REQUIRE(SUCCEEDED(graph->AddFilter(velnor, L"Velnor")));
        // FindPin takes the pin's identifier, "In" or "Out", which differs from the display names
        // "Input" and "Output" that QueryPinInfo reports.
        REQUIRE(SUCCEEDED(velnor->FindPin(L"In", &velnorIn)));
        REQUIRE(SUCCEEDED(velnor->FindPin(L"Out", &velnorOut)));

        REQUIRE(SUCCEEDED(AddGrabberAndRenderer(graph, &recorder, &grabberFilter, &grabber, &renderer)));
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaControl, control.Out())));
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaEventEx, events.Out())));
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaSeeking, seeking.Out())));
        hrVelnorConnect = graph->ConnectDirect(parserOut, velnorIn, nullptr);
    }

    // Call after hrVelnorConnect has been found to be S_OK. Comparing with S_OK instead of using
    // SUCCEEDED also rejects qualified successes.
    void ConnectDownstream() {
        ComPtr<IPin> grabIn(FindPinByDir(grabberFilter, PINDIR_INPUT));
        REQUIRE(graph->ConnectDirect(velnorOut, grabIn, nullptr) == S_OK);
        REQUIRE(ConnectByDir(graph, grabberFilter, renderer) == S_OK);
    }

    // Runs to EC_COMPLETE; returns the number of EC_COMPLETE events seen.
    int RunToCompletion() {
        // Cleared before Run, because samples arrive on a streaming thread as soon as the graph
        // starts. It also keeps a second run from being compared together with the first.
        recorder.Clear();
        // Run may return S_FALSE while the graph is still changing state, so any success code is
        // accepted.
        REQUIRE(SUCCEEDED(control->Run()));
        int completes = 0;
        // Bounds the wait to 20 seconds. If no EC_COMPLETE arrives the function returns 0, which
        // the callers' comparison with 1 turns into a failed check.
        DWORD deadline = GetTickCount() + 20000;
        while (GetTickCount() < deadline) {
            long code;
            LONG_PTR p1, p2;
            // The 50 ms timeout lets the loop look at the deadline again even when no event is
            // queued.
            if (events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
                events->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE) {
                    completes++;
                    // Anything that would follow arrives at once without a clock.
                    while (events->GetEvent(&code, &p1, &p2, 200) == S_OK) {
                        // The drain ends at the first 200 ms without an event. A filter that
                        // delivered end of stream twice could therefore yield 2 here, not 1.
                        events->FreeEventParams(code, p1, p2);
                        if (code == EC_COMPLETE) completes++;
                    }
                    break;
                }
            }
        }
        return completes;
    }

    LONG AllocatorBufferSize() {
        ComPtr<IMemInputPin> mem;
        // The size comes from the allocator on Velnor's input connection, so ask after the parser
        // has been connected.
        REQUIRE(SUCCEEDED(velnorIn->QueryInterface(IID_IMemInputPin, mem.Out())));
        ComPtr<IMemAllocator> alloc;
        REQUIRE(SUCCEEDED(mem->GetAllocator(&alloc)));
        ALLOCATOR_PROPERTIES props = {};
        REQUIRE(SUCCEEDED(alloc->GetProperties(&props)));
        return props.cbBuffer;
    }
};

// The recorded stream must be the file's data, then one zeroed buffer of the
// allocator's size in whole frames.
void CheckStream(const SampleRecorder& rec, const std::vector<uint8_t>& data, LONG cbBuffer, int blockAlign) {
    // One buffer of data and the tail are the least a correct run can deliver.
    REQUIRE(rec.samples.size() >= 2);
    std::vector<uint8_t> out;
    // Stops before the last sample, which is the tail. Joining the rest makes the comparison
    // independent of where the parser cut its buffers.
    for (size_t i = 0; i + 1 < rec.samples.size(); i++)
        out.insert(out.end(), rec.samples[i].begin(), rec.samples[i].end());
    CHECK(out.size() == data.size());
    CHECK(out == data);
    const std::vector<uint8_t>& tail = rec.samples.back();
    // The integer division drops a partial frame: 1003 bytes with 4-byte frames would give 250 * 4
    // = 1000.
    CHECK(tail.size() == size_t(cbBuffer / blockAlign * blockAlign));
    bool zero = true;
    for (uint8_t b : tail) zero = zero && b == 0;
    CHECK(zero);
}

// The levels the filter must show: the same buffers through a reference engine.
void CheckLevels(ISfPlugInProp* prop, const SampleRecorder& rec, WORD channels, DWORD rate) {
    // Replays the recorded buffers in their order and with their boundaries, since the reference
    // is metered buffer by buffer.
    ReferenceTransform ref;
    ref.Start(WAVE_FORMAT_PCM, channels, rate);
    for (size_t i = 0; i < rec.samples.size(); i++) {
        bool tail = i + 1 == rec.samples.size();
        // The last buffer counts as the tail whatever its discontinuity flag says; for the others
        // the recorded flag picks the mode.
        ref.Meter(tail ? Tail : rec.discontinuity[i] ? Discontinuity : Continuous, rec.samples[i]);
    }
    double refL = -1, refR = -1;
    ref.FinalLevels(&refL, &refR);
    // The filter's readout reaches the oldest block's last snapshot once that
    // block's whole span (at most one buffer, about a second) has elapsed.
    Sleep(1200);
    double l = -1, r = -1;
    REQUIRE(prop->GetLevels(&l, &r) == S_OK);
    // Exact comparison of doubles is intended: the same arithmetic over the same buffers has to
    // give identical bits, so no tolerance is needed.
    CHECK(l == refL);
    CHECK(r == refR);
    // Without this, two silent meters would agree and pass. It also catches a reference level
    // still at its starting value of -1.
    CHECK(refL > 0.01);
}

}  // namespace

TEST_CASE("16-bit PCM passes bit for bit, then one zeroed buffer, then EC_COMPLETE; levels match; seek and run again") {
    ComScope com;
    DeleteUserDefault();
    struct Case {
        WORD channels;
        DWORD rate;
    };
    const Case cases[] = {{1, 8000}, {2, 8000}, {1, 44100}, {2, 44100}, {1, 48000}, {2, 48000}, {1, 96000}, {2, 96000}};
    for (const Case& c : cases) {
        CAPTURE(c.channels);
        CAPTURE(c.rate);
        // Two and a half seconds: more than two buffers of the parser's
        // one-second allocator, so the readout has an oldest block.
        const int frames = int(c.rate * 5 / 2) + 3;
        // At 8000 Hz the frame count is 20000 + 3 = 20003. With one-second buffers that makes two
        // full ones and a shorter third, so a partly filled last data buffer is covered too.
        auto data = MakePcm16(c.channels, int(c.rate), frames);
        auto path = WriteWav(L"pcm16_" + std::to_wstring(c.channels) + L"_" + std::to_wstring(c.rate) + L".wav",
                             FmtChunk(WAVE_FORMAT_PCM, c.channels, c.rate, 16), data);
        {
            // The inner scope destroys the graph and its references before VelnorCanUnloadNow is
            // asked below.
            WavGraph g(path);
            REQUIRE(g.hrVelnorConnect == S_OK);
            g.ConnectDownstream();
            const int blockAlign = 2 * c.channels;

            CHECK(g.RunToCompletion() == 1);
            CheckStream(g.recorder, data, g.AllocatorBufferSize(), blockAlign);
            CheckLevels(g.prop, g.recorder, c.channels, c.rate);

            REQUIRE(SUCCEEDED(g.control->Stop()));
            // Starting from -1 shows that stopping really makes the readout 0, and that the
            // outputs were written.
            double l = -1, r = -1;
            g.prop->GetLevels(&l, &r);
            CHECK(l == 0.0);
            CHECK(r == 0.0);

            // Stopping does not rewind the graph, so the second run needs an explicit seek to 0.
            // The stop position is left alone, hence the null pointer with NoPositioning.
            LONGLONG zero = 0;
            REQUIRE(SUCCEEDED(g.seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                                       AM_SEEKING_NoPositioning)));
            // The second run must deliver the whole file and its own tail again, which shows that
            // no end-of-stream state survives the stop and seek.
            CHECK(g.RunToCompletion() == 1);
            CheckStream(g.recorder, data, g.AllocatorBufferSize(), blockAlign);
            REQUIRE(SUCCEEDED(g.control->Stop()));
        }
        CHECK(VelnorCanUnloadNow() == S_OK);
    }
}

namespace {

// Builds source -> parser in a fresh graph; null pin when the parser refuses the file.
struct ParserGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, parser;
    ComPtr<IPin> parserOut;
    explicit ParserGraph(const std::wstring& path) {
        REQUIRE(SUCCEEDED(CreateGraphWithoutClock(&graph)));
        REQUIRE(SUCCEEDED(graph->AddSourceFilter(path.c_str(), L"Source", &source)));
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           parser.Out())));
        REQUIRE(SUCCEEDED(graph->AddFilter(parser, L"Parser")));
        // A failed connection is an expected outcome here, so it leaves parserOut null for the
        // caller to test instead of ending the test case.
        if (SUCCEEDED(ConnectByDir(graph, source, parser))) parserOut.p = FindPinByDir(parser, PINDIR_OUTPUT);
    }
    // The format the parser offers first.
    bool OfferedFormat(WAVEFORMATEX& w) {
        // Zeroed first, so a format block shorter than WAVEFORMATEX leaves the remaining fields at
        // 0. With a 16-byte block, cbSize reads as 0.
        w = {};
        ComPtr<IEnumMediaTypes> e;
        if (FAILED(parserOut->EnumMediaTypes(&e))) return false;
        AM_MEDIA_TYPE* mt = nullptr;
        if (e->Next(1, &mt, nullptr) != S_OK) return false;
        // Copies at most the 18 bytes of WAVEFORMATEX; a longer block, such as an extensible one,
        // loses its extra part.
        std::memcpy(&w, mt->pbFormat, mt->cbFormat < sizeof w ? mt->cbFormat : sizeof w);
        // The enumerator hands ownership of the media type to the caller: format block, optional
        // pUnk and the structure itself are freed separately.
        CoTaskMemFree(mt->pbFormat);
        if (mt->pUnk) mt->pUnk->Release();
        CoTaskMemFree(mt);
        return true;
    }
    // Renders the parser's pin to a Null Renderer, runs to completion and stops.
    HRESULT RenderAndRun() {
        // Needs a non-null, unconnected parserOut. Connection and run failures are returned, not
        // required, because the caller compares the result of two graphs and an equal failure
        // counts as equal behaviour.
        ComPtr<IBaseFilter> renderer;
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           renderer.Out())));
        REQUIRE(SUCCEEDED(graph->AddFilter(renderer, L"Renderer")));
        ComPtr<IPin> rendIn;
        rendIn.p = FindPinByDir(renderer, PINDIR_INPUT);
        HRESULT hr = graph->ConnectDirect(parserOut, rendIn, nullptr);
        if (FAILED(hr)) return hr;
        ComPtr<IMediaControl> control;
        graph->QueryInterface(IID_IMediaControl, control.Out());
        hr = control->Run();
        if (FAILED(hr)) return hr;
        ComPtr<IMediaEvent> ev;
        graph->QueryInterface(IID_IMediaEvent, ev.Out());
        long code = 0;
        // Waits up to 10 seconds; a timeout comes back as a failure code and is returned after the
        // graph has been stopped.
        hr = ev->WaitForCompletion(10000, &code);
        control->Stop();
        return hr;
    }
};

// The test's own statement of the acceptance rule. Tag and width must match as a pair, so float
// with 16 bits is false, as is 16-bit PCM with 3 channels. The sample rate plays no part.
bool VelnorTakes(const WAVEFORMATEX& w) {
    bool layout = (w.wFormatTag == WAVE_FORMAT_PCM && w.wBitsPerSample == 16) ||
                  (w.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && w.wBitsPerSample == 32);
    return layout && (w.nChannels == 1 || w.nChannels == 2);
}

}  // namespace

TEST_CASE("formats the WAVE Parser offers that Velnor refuses fail at connection; the graph stays usable") {
    ComScope com;
    const GUID kSubPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    struct Case {
        const wchar_t* name;
        std::vector<uint8_t> fmt;
        // Channels times bytes per sample, for instance 3 * 2 = 6 for three-channel 16-bit PCM. It
        // sizes the data chunk.
        int bytesPerFrame;
        bool refused;  // what the parser makes of it must be refused
    };
    // The flag describes the type the parser offers, not the file. That is why float32.wav is
    // marked refused although Velnor takes 32-bit float.
    const Case cases[] = {
        {L"pcm8.wav", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 8), 2, true},
        {L"pcm24.wav", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 24), 6, true},
        {L"pcm32.wav", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 32), 8, true},
        {L"float32.wav", FmtChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32), 8, true},
        {L"float64.wav", FmtChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 64), 16, true},
        {L"pcm16_3ch.wav", FmtChunk(WAVE_FORMAT_PCM, 3, 44100, 16), 6, true},
        {L"pcm16_6ch.wav", FmtChunk(WAVE_FORMAT_PCM, 6, 44100, 16), 12, true},
        // Wine's parser turns a 16-bit PCM EXTENSIBLE file into plain PCM.
        {L"extensible.wav", FmtExtensible(2, 44100, 16, kSubPcm), 4, false},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.name, c.name + wcslen(c.name)));
        // 4410 frames are 0.1 second at 44100 Hz, so each run is short; the 24-bit file gets 6 *
        // 4410 = 26460 bytes.
        std::vector<uint8_t> data(size_t(c.bytesPerFrame) * 4410, 0x11);
        auto path = WriteWav(c.name, c.fmt, data);
        HRESULT hrWithout = E_FAIL;
        {
            ParserGraph plain(path);
            if (!plain.parserOut.p) {
                MESSAGE("the WAVE Parser refused this file itself");
                continue;
            }
            // This result is the baseline for the same file without Velnor in the graph.
            hrWithout = plain.RenderAndRun();
        }
        {
            ParserGraph g(path);
            REQUIRE(g.parserOut.p);
            WAVEFORMATEX offered;
            if (g.OfferedFormat(offered)) {
                CAPTURE(offered.wFormatTag);
                CAPTURE(offered.wBitsPerSample);
                CAPTURE(offered.nChannels);
                // Checks the table against the parser's real offer, so a change in the parser's
                // behaviour shows up here and not as a puzzling connection result.
                CHECK(VelnorTakes(offered) == !c.refused);
            } else {
                MESSAGE("the WAVE Parser lists no type for this file");
            }
            ComPtr<IBaseFilter> velnor;
            ComPtr<IPin> velnorIn;
            REQUIRE(CreateVelnor(IID_IBaseFilter, velnor.Out()) == S_OK);
            REQUIRE(SUCCEEDED(g.graph->AddFilter(velnor, L"Velnor")));
            REQUIRE(SUCCEEDED(velnor->FindPin(L"In", &velnorIn)));
            HRESULT hrConnect = g.graph->ConnectDirect(g.parserOut, velnorIn, nullptr);
            ComPtr<IPin> peer;
            if (c.refused) {
                CHECK(FAILED(hrConnect));
                // Both ends must report no connection; a pin left half connected would block the
                // render that follows.
                CHECK(velnorIn->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED);
                CHECK(g.parserOut->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED);
                // The refusal changed nothing: the graph renders and runs as
                // the same graph without Velnor does.
                CHECK(g.RenderAndRun() == hrWithout);
            } else {
                CHECK(hrConnect == S_OK);
            }
        }
        CHECK(VelnorCanUnloadNow() == S_OK);
    }
}
