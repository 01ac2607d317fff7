// The player's WAV source in Wine's graph, ahead of Velnor: every width
// reaches Velnor as 16-bit PCM or float (GetInputFormat says which), metered
// bit for bit as velnor-meter meters the file; bad files fail at Load; a seek
// back to the start plays the file again.
#include <windows.h>

#include <doctest.h>

#include <string>
#include <vector>

#include "bad_wav_files.h"
#include "graph_support.h"
#include "recording_plugin.h"
#include "wav_bytes.h"
#include "wav_source.h"

using namespace velnor_test;
using meter_test::RecordingPlugIn;

namespace {

// Hands out the source with one reference, which the caller gives back through
// NonDelegatingRelease once the interface pointers taken from it are gone. The REQUIRE comes
// first, so a source whose constructor reported a failure is never handed out.
CWavSource* NewSource() {
    HRESULT hr = S_OK;
    auto* s = new CWavSource(&hr);
    REQUIRE(SUCCEEDED(hr));
    s->NonDelegatingAddRef();
    return s;
}

// A graph of source, Velnor and null renderer, connected and ready to run once the constructor
// returns. The two raw pointers each own one reference, released by hand in the destructor, while
// the ComPtr members release themselves. Interfaces a test takes from the graph or its filters
// should be declared after this object, so that they are released before it.
struct SourceGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> renderer;
    CWavSource* source = NewSource();
    RecordingPlugIn* velnor = RecordingPlugIn::Create();
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;

    explicit SourceGraph(const std::wstring& path) {
        REQUIRE(SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                           graph.Out())));
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           renderer.Out())));
        ComPtr<IFileSourceFilter> file;
        REQUIRE(source->NonDelegatingQueryInterface(IID_IFileSourceFilter, file.Out()) == S_OK);
        // Load has to come before the pins are connected: the output pin takes its media types
        // from the loaded file and has none to offer without one.
        REQUIRE(file->Load(path.c_str(), nullptr) == S_OK);
        graph->AddFilter(static_cast<IBaseFilter*>(source), L"WAV source");
        graph->AddFilter(velnor->Filter(), L"Velnor");
        graph->AddFilter(renderer, L"Renderer");
        Connect(static_cast<IBaseFilter*>(source), velnor->Filter());
        Connect(velnor->Filter(), renderer);
        ComPtr<IMediaFilter> mf;
        graph->QueryInterface(IID_IMediaFilter, mf.Out());
        mf->SetSyncSource(nullptr);  // as fast as it goes
        graph->QueryInterface(IID_IMediaControl, control.Out());
        graph->QueryInterface(IID_IMediaEvent, events.Out());
    }
    ~SourceGraph() {
        // The control and event pointers are interfaces of the graph and keep it alive, so they go
        // before the graph pointer. With its last reference gone the graph lets go of its filters,
        // and only then are the two references from creation given back.
        control.Reset();
        events.Reset();
        graph.Reset();
        velnor->NonDelegatingRelease();
        source->NonDelegatingRelease();
    }
    void Connect(IBaseFilter* from, IBaseFilter* to) { REQUIRE(ConnectByDir(graph, from, to) == S_OK); }
    // Waits up to 30 seconds. The code is checked as well as the result, because playback that
    // ends in an error or an abort also completes the wait, with a code other than EC_COMPLETE.
    void WaitForEnd() {
        long code = 0;
        CHECK(events->WaitForCompletion(30000, &code) == S_OK);
        CHECK(code == EC_COMPLETE);
    }
};

using meter_test::Spec;

// What Load answers for each fault: a file that is not there, audio the
// source does not take, and any other fault of the file.
HRESULT LoadResultFor(velnor_host::WavFault f) {
    // CannotRead maps to "file not found" because the one table row with that fault is a file that
    // does not exist. The default takes the faults of a file that was opened but does not parse:
    // not a WAVE file, a missing or damaged chunk, an inconsistent header, truncated data.
    switch (f) {
    case velnor_host::WavFault::None: return S_OK;
    case velnor_host::WavFault::CannotRead: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case velnor_host::WavFault::Unsupported: return VFW_E_UNSUPPORTED_AUDIO;
    default: return VFW_E_INVALID_FILE_FORMAT;
    }
}

}  // namespace

TEST_CASE("every width reaches Velnor as 16-bit PCM or float, metered as velnor-meter meters the file") {
    ComScope com;
    DeleteUserDefault();
    struct Row {
        // The row's own source line, captured in the loop so that a failure names the row.
        int line;
        meter_test::WavSpec spec;
        WORD velnorTag;  // what Velnor's GetInputFormat reports
        const char* says;
    };
    // Only 16-bit rows expect PCM at Velnor; 8, 24 and 32-bit integers expect float. An extensible
    // file is expected to arrive under the plain tag, so 0xFFFE never appears in the velnorTag
    // column.
    const Row rows[] = {
        {__LINE__, Spec(3, 3, 32, 2, 44100), WAVE_FORMAT_IEEE_FLOAT, "32-bit float, 2 channels"},
        {__LINE__, Spec(0xFFFE, 3, 32, 1, 48000), WAVE_FORMAT_IEEE_FLOAT, "32-bit float (extensible), 1 channel"},
        {__LINE__, Spec(1, 1, 16, 2, 44100), WAVE_FORMAT_PCM, "16-bit PCM, 2 channels"},
        {__LINE__, Spec(0xFFFE, 1, 16, 2, 22050), WAVE_FORMAT_PCM, "16-bit PCM (extensible)"},
        {__LINE__, Spec(1, 1, 24, 2, 44100), WAVE_FORMAT_IEEE_FLOAT, "24-bit PCM, 2 channels"},
        {__LINE__, Spec(0xFFFE, 1, 24, 2, 96000), WAVE_FORMAT_IEEE_FLOAT, "24-bit PCM (extensible)"},
        {__LINE__, Spec(1, 1, 8, 1, 11025), WAVE_FORMAT_IEEE_FLOAT, "8-bit PCM, 1 channel"},
        {__LINE__, Spec(0xFFFE, 1, 32, 2, 44100), WAVE_FORMAT_IEEE_FLOAT, "32-bit PCM (extensible)"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        // Two seconds and 123 frames more, 88323 at 44100 Hz, so the length is not a whole number
        // of seconds.
        const uint32_t frames = r.spec.rate * 2 + 123;
        const std::wstring path = velnor_test::WriteTempFile(
            L"source.wav", meter_test::WavBytes(r.spec, meter_test::TestSamples(r.spec, frames)));
        {
            SourceGraph g(path);
            CHECK_MESSAGE(g.source->Describe().find(r.says) != std::string::npos, g.source->Describe());
            // Converted means Velnor gets float and the file did not hold it already. The 32-bit
            // extensible PCM row has subTag 1 and counts as converted; the extensible float row
            // has the same width but subTag 3, and does not.
            CHECK(g.source->ConvertedToFloat() == (r.spec.bits != 16 && r.velnorTag == WAVE_FORMAT_IEEE_FLOAT &&
                                                   !(r.spec.bits == 32 && (r.spec.tag == 3 || r.spec.subTag == 3))));
            ComPtr<ISfPlugInProp> prop;
            REQUIRE(g.velnor->NonDelegatingQueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
            WAVEFORMATEX w = {};
            // Asked before Run, so this is the format the pin connection settled on, not something
            // learned from the samples.
            REQUIRE(prop->GetInputFormat(&w) == S_OK);
            CHECK(w.wFormatTag == r.velnorTag);
            CHECK(w.wBitsPerSample == (r.velnorTag == WAVE_FORMAT_PCM ? 16 : 32));
            CHECK(w.nChannels == r.spec.channels);
            CHECK(w.nSamplesPerSec == r.spec.rate);
            REQUIRE(SUCCEEDED(g.control->Run()));
            g.WaitForEnd();
            REQUIRE(SUCCEEDED(g.control->Stop()));
            // Compared after Stop, when no more samples can reach the plug-in and the recording is
            // complete. The expected buffers come from metering the same file directly, without a
            // graph.
            meter_test::CheckSameBuffers(*g.velnor, meter_test::MeterBuffers(meter_test::Utf8(path), r.spec.rate));
        }
        // The block above has ended, so the graph, both filters and prop are released by now; any
        // other count means something still holds an object.
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}

TEST_CASE("bad files fail at Load with the reason") {
    ComScope com;
    for (const meter_test::BadWavFile& f : meter_test::BadWavFiles()) {
        CAPTURE(f.name);
        // Widening char by char is enough because the table's names are plain ASCII.
        const std::wstring name(f.name.begin(), f.name.end());
        const std::wstring path =
            f.exists ? velnor_test::WriteTempFile(name + L".wav", f.bytes) : TempDir() + L"\\" + name + L".wav";
        // A new source for each file, used without a graph, so no state from one failed Load can
        // reach the next.
        CWavSource* s = NewSource();
        {
            ComPtr<IFileSourceFilter> file;
            REQUIRE(s->NonDelegatingQueryInterface(IID_IFileSourceFilter, file.Out()) == S_OK);
            CHECK(file->Load(path.c_str(), nullptr) == LoadResultFor(f.fault));
            CHECK_MESSAGE(s->Describe().find(f.says) != std::string::npos, s->Describe());
            ComPtr<IPin> pin(FindPinByDir(static_cast<IBaseFilter*>(s), PINDIR_OUTPUT));
            ComPtr<IEnumMediaTypes> types;
            REQUIRE(pin->EnumMediaTypes(&types) == S_OK);
            AM_MEDIA_TYPE* mt = nullptr;
            CHECK(types->Next(1, &mt, nullptr) != S_OK);  // nothing to offer
        }
        // The interface pointers were released at the end of the block above, so this gives back
        // the last reference.
        s->NonDelegatingRelease();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("the source offers the plain format and its extensible form, and seeking back plays the file again") {
    ComScope com;
    DeleteUserDefault();
    // A float file is passed on unconverted, so the types offered below describe the file's own
    // samples.
    const meter_test::WavSpec spec = Spec(3, 3, 32, 2, 44100);
    const uint32_t frames = 44100;
    const std::wstring path =
        velnor_test::WriteTempFile(L"seek.wav", meter_test::WavBytes(spec, meter_test::TestSamples(spec, frames)));
    {
        SourceGraph g(path);
        ComPtr<IPin> pin(FindPinByDir(static_cast<IBaseFilter*>(g.source), PINDIR_OUTPUT));
        ComPtr<IEnumMediaTypes> types;
        REQUIRE(pin->EnumMediaTypes(&types) == S_OK);
        std::vector<WORD> tags;
        AM_MEDIA_TYPE* mt = nullptr;
        // Each media type handed out by Next belongs to the caller, as does its format block. The
        // tag and QueryAccept need both, so they are freed last, the block before the structure
        // that points to it.
        while (types->Next(1, &mt, nullptr) == S_OK) {
            tags.push_back(reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat)->wFormatTag);
            CHECK(pin->QueryAccept(mt) == S_OK);
            CoTaskMemFree(mt->pbFormat);
            CoTaskMemFree(mt);
        }
        // The comparison covers order as well as content: the plain tag has to be offered first.
        CHECK(tags == std::vector<WORD>{WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_EXTENSIBLE});

        ComPtr<IMediaSeeking> seeking;
        REQUIRE(g.graph->QueryInterface(IID_IMediaSeeking, seeking.Out()) == S_OK);
        LONGLONG duration = 0;
        CHECK(seeking->GetDuration(&duration) == S_OK);
        // Media time counts in units of 100 ns: 44100 frames at 44100 Hz last one second, which is
        // 10000000 units.
        CHECK(duration == 10000000);
        REQUIRE(SUCCEEDED(g.control->Run()));
        g.WaitForEnd();
        // Buffers recorded in one pass, the tail included. The graph is not stopped here, so the
        // seek below happens while it is still running.
        const size_t once = g.velnor->frames.size();
        LONGLONG zero = 0;
        REQUIRE(SUCCEEDED(seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                                AM_SEEKING_NoPositioning)));
        // Here WaitForCompletion returned at once after a seek while running
        // (the first run's EC_COMPLETE): wait for the second tail in Velnor.
        for (int i = 0; i < 200 && g.velnor->Buffers() < 2 * once; ++i) Sleep(50);
        // The wait above gives up after 200 turns of 50 ms, 10 seconds. If the second pass has not
        // arrived by then, the buffer count below fails instead of the test hanging.
        REQUIRE(SUCCEEDED(g.control->Stop()));
        // Twice the file's buffers, each stream with its own tail.
        CHECK(g.velnor->frames.size() == 2 * once);
        uint64_t metered = 0;
        // Each pass ends with its tail, at index once - 1 and 2 * once - 1, and these are left out
        // of the sum. With once at 5, indexes 4 and 9 are skipped and the others must add up to
        // 88200, twice the file's 44100 frames.
        for (size_t i = 0; i < g.velnor->frames.size(); ++i)
            if (i + 1 != once && i + 1 != 2 * once) metered += g.velnor->frames[i];
        CHECK(metered == 2ull * frames);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}
