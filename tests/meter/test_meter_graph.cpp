// velnor-meter against the filter itself: the same file through Velnor in
// Wine's graph (File Source, WAVE Parser, Velnor, Null Renderer), and the
// same buffers pushed into Velnor by a source of our own, give entries that
// are bit for bit the ones velnor-meter computes, and prints in its CSV.
#include <windows.h>

#include <doctest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "envelope_reference.h"  // SameBits
#include "graph_support.h"
#include "recording_plugin.h"
#include "meter_files.h"
#include "sf_plugin.h"
#include "test_filters.h"
#include "wav_bytes.h"
#include "wav_file.h"

using namespace velnor_test;
using meter_test::RecordedBuffer;
using meter_test::RecordingPlugIn;
using meter_test::CheckSameBuffers;
using meter_test::Utf8;
using velnor_test::WriteTempFile;

namespace {

// Runs a program of this folder and waits for it; its exit code.
DWORD RunProgram(const std::wstring& commandLine) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own
    // that can be changed.
    std::wstring line = commandLine;
    REQUIRE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // A CHECK and not a REQUIRE, so that after a timeout the function still goes on to close its
    // handles. The exit code read then is STILL_ACTIVE, which is not 0, so a caller that requires
    // 0 fails too.
    CHECK(WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0);
    // Stays at 999 if the exit code cannot be read, so that failure is not taken for success.
    DWORD code = 999;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The left and right columns of velnor-meter's CSV, in order.
std::vector<LevelSnapshotEntry> ReadCsvEntries(const std::wstring& path) {
    std::ifstream f(Utf8(path));
    std::string line;
    // Takes the header off before the loop, which would otherwise turn its words into an entry of
    // zeros.
    std::getline(f, line);
    CHECK(line == "time_s,left,right,left_db,right_db");
    std::vector<LevelSnapshotEntry> out;
    while (std::getline(f, line)) {
        std::istringstream row(line);
        std::string t, l, r;
        std::getline(row, t, ',');
        std::getline(row, l, ',');
        std::getline(row, r, ',');
        // strtof picks the float nearest to the text, so a number printed with enough digits comes
        // back bit for bit. The two dB columns are not read.
        out.push_back({std::strtof(l.c_str(), nullptr), std::strtof(r.c_str(), nullptr)});
    }
    return out;
}

// Builds the whole graph in its constructor, plays the file once with RunToEnd, and takes
// everything down in its destructor. Between the last two, velnor's recorded blocks can be read.
struct ParserGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, parser, renderer;
    // A plain pointer that owns the reference from Create(); the destructor gives it back.
    RecordingPlugIn* velnor = RecordingPlugIn::Create();

    explicit ParserGraph(const std::wstring& path) {
        REQUIRE(SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                           graph.Out())));
        REQUIRE(SUCCEEDED(graph->AddSourceFilter(path.c_str(), L"Source", &source)));
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           parser.Out())));
        REQUIRE(SUCCEEDED(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                           renderer.Out())));
        graph->AddFilter(parser, L"Parser");
        graph->AddFilter(velnor->Filter(), L"Velnor");
        graph->AddFilter(renderer, L"Renderer");
        // The filters are joined from the source onwards, because each one learns its format from
        // the one before it.
        Connect(source, parser);
        Connect(parser, velnor->Filter());  // the parser's output pin exists once its input is connected
        Connect(velnor->Filter(), renderer);
    }
    void Connect(IBaseFilter* from, IBaseFilter* to) { REQUIRE(ConnectByDir(graph, from, to) == S_OK); }
    ~ParserGraph() {
        // The graph goes first, so that it gives up its filters before velnor's own reference is
        // dropped. The ComPtr members release theirs after this body has run.
        graph.Reset();
        velnor->NonDelegatingRelease();
    }
    // As fast as it goes, to the end, then stopped: every block is recorded.
    void RunToEnd() {
        ComPtr<IMediaFilter> mf;
        graph->QueryInterface(IID_IMediaFilter, mf.Out());
        // Without a clock the renderer does not wait for each sample's time, so seconds of audio
        // pass as fast as they can be computed.
        mf->SetSyncSource(nullptr);
        ComPtr<IMediaControl> control;
        graph->QueryInterface(IID_IMediaControl, control.Out());
        ComPtr<IMediaEvent> events;
        graph->QueryInterface(IID_IMediaEvent, events.Out());
        REQUIRE(SUCCEEDED(control->Run()));
        long code = 0;
        CHECK(events->WaitForCompletion(30000, &code) == S_OK);
        // WaitForCompletion also returns S_OK when playback was aborted; the event code tells a
        // full run from that.
        CHECK(code == EC_COMPLETE);
        REQUIRE(SUCCEEDED(control->Stop()));
    }
};

}  // namespace

TEST_CASE("in Wine's graph the filter's entries are velnor-meter's, with the buffers the parser cuts") {
    ComScope com;
    DeleteUserDefault();
    struct Row {
        int line;
        uint16_t channels;
        uint32_t rate;
        uint32_t frames;
    };
    // These are shapes the buffer plan is tested with on its own. 44100 * 3 + 17 = 132317 frames
    // make 75 buffers of 1764 and one of 17.
    const Row rows[] = {
        {__LINE__, 2, 44100, 44100 * 3 + 17},  // 1/25 s buffers and a short last one
        {__LINE__, 1, 11025, 11025 * 2},       // 4096-byte buffers
        {__LINE__, 2, 48000, 48000 * 2},
        {__LINE__, 1, 1000, 5000},             // 4096-byte chunks leaving in 1 s pieces
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        meter_test::WavSpec spec;
        spec.channels = r.channels;
        spec.rate = r.rate;
        const std::wstring path = WriteTempFile(L"parser.wav", meter_test::WavBytes(spec, meter_test::TestSamples(spec, r.frames)));
        {
            // The inner scope ends the graph's life before the live objects are counted after it;
            // a reference still held would show there.
            ParserGraph g(path);
            g.RunToEnd();
            CheckSameBuffers(*g.velnor, meter_test::MeterBuffers(Utf8(path), r.rate, meter_test::kParserBuffers));

            // The command prints the same entries, each float exactly.
            const std::wstring csv = TempDir() + L"\\parser.csv";
            // The paths are quoted because the temporary folder's name may contain spaces. This
            // runs the real program, so option parsing and CSV printing are tested along with the
            // metering.
            REQUIRE(RunProgram(L"velnor-meter.exe \"" + path + L"\" --buffer parser --csv \"" + csv + L"\"") == 0);
            const std::vector<LevelSnapshotEntry> printed = ReadCsvEntries(csv);
            std::vector<LevelSnapshotEntry> filtered;
            // The last recorded block is left out; the CSV has to match those before it. Writing i
            // + 1 < size() instead of i < size() - 1 keeps the loop empty when there are no
            // blocks, where the unsigned subtraction would wrap around.
            for (size_t i = 0; i + 1 < g.velnor->blocks.size(); ++i)
                filtered.insert(filtered.end(), g.velnor->blocks[i].begin(), g.velnor->blocks[i].end());
            REQUIRE(printed.size() == filtered.size());
            // An entry is two floats, 8 bytes. The sizes were required to be equal just before, so
            // neither array is read past its end.
            CHECK(SameBits(printed.data(), filtered.data(), printed.size() * 8));
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}

TEST_CASE("with --buffer, the same buffers pushed into the filter give the same entries, on the float path too") {
    ComScope com;
    DeleteUserDefault();
    struct Row {
        int line;
        meter_test::WavSpec spec;
        uint32_t frames;
        uint32_t buffer;
    };
    // Most rows end in a short buffer: 20000 = 45 * 441 + 155, and 5000 = 15 * 333 + 5. The third
    // divides evenly into 9 buffers of 1000.
    const Row rows[] = {
        {__LINE__, meter_test::Spec(1, 1, 16, 2, 44100), 20000, 441},
        {__LINE__, meter_test::Spec(3, 3, 32, 2, 48000), 30000, 4800},
        {__LINE__, meter_test::Spec(0xFFFE, 3, 32, 1, 22050), 9000, 1000},
        {__LINE__, meter_test::Spec(1, 1, 24, 2, 44100), 20000, 1764},  // metered as float, as the player's source hands it on
        {__LINE__, meter_test::Spec(1, 1, 8, 1, 8000), 5000, 333},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        const std::vector<uint8_t> data = meter_test::TestSamples(r.spec, r.frames);
        const std::vector<uint8_t> file = meter_test::WavBytes(r.spec, data);
        const std::wstring path = WriteTempFile(L"fixed.wav", file);
        const velnor_host::WavCheck check = velnor_host::CheckWav(velnor_host::MemorySource(file));
        REQUIRE(check.fault == velnor_host::WavFault::None);
        const bool pcm16 = check.format.encoding == velnor_host::SampleEncoding::Pcm16;
        std::vector<uint8_t> engineBytes = data;  // what reaches Velnor
        if (!pcm16) {
            // Float samples take 4 bytes whatever the file's width: 20000 stereo frames of 24 bits
            // grow from 120000 bytes to 160000.
            engineBytes.resize(size_t(r.frames) * r.spec.channels * 4);
            velnor_host::DecodeToFloat(check.format.encoding, data.data(), size_t(r.frames) * r.spec.channels,
                                       reinterpret_cast<float*>(engineBytes.data()));
        }
        // Bytes per frame as Velnor receives them, not as the file stores them: 4 for 16-bit
        // stereo, 8 for float stereo.
        const LONG frameBytes = LONG(r.spec.channels * (pcm16 ? 2 : 4));
        {
            auto* source = new TestSource(AudioType(pcm16 ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT, r.spec.channels,
                                                    r.spec.rate),
                                          LONG(r.buffer) * frameBytes);
            // The test holds a reference of its own to the source and the sink, given back by the
            // Release calls at the end of this block.
            source->Filter()->AddRef();
            auto* sink = new TestSink;
            sink->Filter()->AddRef();
            RecordingPlugIn* velnor = RecordingPlugIn::Create();
            ComPtr<IPin> in, out;
            velnor->FindPin(L"In", &in);
            velnor->FindPin(L"Out", &out);
            REQUIRE(source->Pin()->Connect(in, nullptr) == S_OK);
            REQUIRE(out->Connect(sink->Pin(), nullptr) == S_OK);
            // Started from the sink back to the source, so each filter is already running when
            // samples reach it.
            REQUIRE(sink->Filter()->Run(0) == S_OK);
            REQUIRE(velnor->Run(0) == S_OK);
            REQUIRE(source->Filter()->Run(0) == S_OK);
            for (uint32_t at = 0; at < r.frames; at += r.buffer) {
                // The rest of the file or a full buffer, whichever is less: at frame 19845 of
                // 20000 the first row pushes 155 frames, not 441.
                const uint32_t n = r.frames - at < r.buffer ? r.frames - at : r.buffer;
                REQUIRE(source->Push(engineBytes.data() + size_t(at) * frameBytes, LONG(n) * frameBytes, at == 0) == S_OK);
            }
            REQUIRE(source->EndOfStream() == S_OK);
            sink->Filter()->Stop();
            velnor->Stop();
            source->Filter()->Stop();
            // Compared only after all three filters have stopped, so no block can be added while
            // the recording is read.
            CheckSameBuffers(*velnor, meter_test::MeterBuffers(Utf8(path), r.spec.rate, r.buffer));
            // IPin::Disconnect undoes only its own side of a connection, so the two connections
            // take four calls.
            source->Pin()->Disconnect();
            in->Disconnect();
            out->Disconnect();
            sink->Pin()->Disconnect();
            // The pin pointers are let go before velnor's own reference, as a pin must not be used
            // after its filter is gone.
            in.Reset();
            out.Reset();
            velnor->NonDelegatingRelease();
            source->Filter()->Release();
            sink->Filter()->Release();
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}
