/*
 * Plays a WAV file through a hand-built DirectShow graph and measures what the sound device
 * received, read back from a recording that grows meanwhile. SoundGraph::Build connects the
 * filters and leaves the graph paused, so the caller picks the moment sound starts.
 * MonitorRecording counts and cuts that recording in frames of 4 bytes, and needs a successful
 * Open first. The level functions and EnvelopeOf work on the interleaved 16-bit samples it
 * returns, with frame numbers counted from the start of that buffer, not of the recording.
 */
#include "sound_support.h"

#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "envelope.h"
#include "graph_support.h"
#include "wav_file.h"

namespace sound_test {

namespace {

// ConnectDirect puts no extra filters between the pins, so the graph stays exactly the chain Build
// asks for; the null media type leaves the choice of format to the two pins.
void Connect(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
    ComPtr<IPin> out(velnor_test::FindPinByDir(from, PINDIR_OUTPUT));
    ComPtr<IPin> in(velnor_test::FindPinByDir(to, PINDIR_INPUT));
    REQUIRE(out.p);
    REQUIRE(in.p);
    REQUIRE(graph->ConnectDirect(out, in, nullptr) == S_OK);
}

}  // namespace

bool MonitorRecording::Open() {
    const char* unix = std::getenv("VELNOR_TEST_MONITOR");
    if (!unix || !*unix) return false;
    // Wine's drive Z: is the Unix root.
    std::wstring path = L"Z:";
    for (const char* p = unix; *p; ++p) path += *p == '/' ? L'\\' : wchar_t(*p);
    // The recorder still has the file open for writing, so the open must share write access or it
    // would fail.
    m_file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) return false;
    // The recorder takes a second or two after the server starts before it
    // writes anything; what plays before then is not in the file, and would
    // read as sound the device never played.
    for (int i = 0; i < 1000 && Frames() == 0; ++i) Sleep(10);
    return Frames() > 0;
}

MonitorRecording::~MonitorRecording() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

int64_t MonitorRecording::Frames() const {
    LARGE_INTEGER size{};
    GetFileSizeEx(m_file, &size);
    // The division drops a frame that is only partly written: 4098 bytes count as 1024 frames.
    return size.QuadPart / 4;
}

std::vector<int16_t> MonitorRecording::Read(int64_t from, int64_t to) const {
    // A range that reaches past the recording is shortened, and one that starts beyond its end
    // gives an empty buffer.
    const int64_t end = std::min(to, Frames());
    std::vector<int16_t> pcm(size_t(std::max<int64_t>(0, end - from)) * 2);
    size_t done = 0;
    while (done < pcm.size() * 2) {
        // On this synchronous handle the OVERLAPPED carries the file position of each read, so no
        // call depends on where an earlier one stopped.
        OVERLAPPED ov{};
        const uint64_t at = uint64_t(from) * 4 + done;
        ov.Offset = DWORD(at);
        ov.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        const DWORD want = DWORD(std::min<size_t>(pcm.size() * 2 - done, 1u << 24));
        if (!ReadFile(m_file, reinterpret_cast<char*>(pcm.data()) + done, want, &got, &ov) || got == 0) break;
        done += got;
    }
    // If reading stopped early, only whole frames are kept: 10 bytes make 2 frames, or 4 samples.
    pcm.resize(done / 4 * 2);
    return pcm;
}

void MonitorRecording::WaitFor(double seconds) const {
    const int64_t until = Frames() + int64_t(seconds * kRate);
    // It gives up after 1000 sleeps of 10 ms, so a recording that stalls ends the wait without an
    // error.
    for (int i = 0; i < 1000 && Frames() < until; ++i) Sleep(10);
}

void SoundGraph::Build(const std::wstring& wav) {
    REQUIRE(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out()) ==
            S_OK);
    ComPtr<IBaseFilter> source, parser, renderer;
    REQUIRE(SUCCEEDED(graph->AddSourceFilter(wav.c_str(), L"File Source", &source)));
    REQUIRE(CoCreateInstance(velnor_test::kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             parser.Out()) == S_OK);
    REQUIRE(CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, velnor.Out()) == S_OK);
    REQUIRE(CoCreateInstance(CLSID_DSoundRender, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             renderer.Out()) == S_OK);
    REQUIRE(graph->AddFilter(parser, L"WAVE Parser") == S_OK);
    REQUIRE(graph->AddFilter(velnor, L"Velnor") == S_OK);
    REQUIRE(graph->AddFilter(renderer, L"DirectSound Renderer") == S_OK);
    Connect(graph, source, parser);
    Connect(graph, parser, velnor);
    Connect(graph, velnor, renderer);
    REQUIRE(velnor->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
    REQUIRE(graph->QueryInterface(IID_IMediaControl, control.Out()) == S_OK);
    REQUIRE(graph->QueryInterface(IID_IMediaSeeking, seeking.Out()) == S_OK);
    REQUIRE(graph->QueryInterface(IID_IMediaEvent, events.Out()) == S_OK);
    // A renderer without a device fails here, not at connection.
    REQUIRE(SUCCEEDED(control->Pause()));
    OAFilterState state;
    // Pause may return before the graph has got there. GetState waits up to 5 seconds, and S_OK
    // means the change is complete; a change still under way returns another success code.
    REQUIRE(control->GetState(5000, &state) == S_OK);
    REQUIRE(state == State_Paused);
}

void SoundGraph::Seek(double seconds) {
    // DirectShow counts time in units of 100 ns: 1.5 s becomes 15000000.
    LONGLONG to = LONGLONG(seconds * 1e7 + 0.5);
    REQUIRE(SUCCEEDED(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)));
}

SoundGraph::~SoundGraph() {
    // The graph stops before the members release their interfaces; control is still null if Build
    // failed early.
    if (control) control->Stop();
}

std::wstring WriteStereoWav(const wchar_t* name, const std::vector<int16_t>& frames) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring path = std::wstring(dir) + name;
    const uint32_t bytes = uint32_t(frames.size() * sizeof(int16_t));
    const std::vector<uint8_t> head = velnor_host::MakePcm16Header(2, kRate, bytes);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(h != INVALID_HANDLE_VALUE);
    DWORD put = 0;
    const bool ok = WriteFile(h, head.data(), DWORD(head.size()), &put, nullptr) &&
                    WriteFile(h, frames.data(), bytes, &put, nullptr) && put == bytes;
    // A failed REQUIRE throws, so the handle is closed before the result is checked.
    CloseHandle(h);
    REQUIRE(ok);
    return path;
}

int64_t FirstAbove(const std::vector<int16_t>& pcm, int64_t from, int threshold) {
    for (size_t i = size_t(std::max<int64_t>(0, from)) * 2; i < pcm.size(); ++i)
        if (std::abs(int(pcm[i])) > threshold) return int64_t(i / 2);
    return -1;
}

double RmsDb(const std::vector<int16_t>& pcm, int64_t from, int64_t to, int channel) {
    double sum = 0.0;
    int64_t n = 0;
    for (int64_t i = std::max<int64_t>(0, from); i < to && size_t(i) * 2 + 1 < pcm.size(); ++i, ++n) {
        const double x = pcm[size_t(i) * 2 + channel] / 32768.0;
        sum += x * x;
    }
    return n == 0 || sum == 0.0 ? -200.0 : 10.0 * std::log10(sum / double(n));
}

double MedianRmsDb(const std::vector<int16_t>& pcm, int64_t from, int64_t to, int channel) {
    // 44100 / 20 gives windows of 2205 frames. An incomplete window at the end is left out, and
    // with an even number of windows the upper of the two middle levels is returned.
    const int64_t window = kRate / 20;
    std::vector<double> levels;
    for (int64_t at = from; at + window <= to; at += window) levels.push_back(RmsDb(pcm, at, at + window, channel));
    if (levels.empty()) return -200.0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

Envelope EnvelopeOf(const std::vector<int16_t>& pcm) {
    const BallisticsDesign design = DesignBallistics(kRate);
    // The ring and its position carry the filter's memory from one chunk to the next; clearing
    // them inside the loop would restart the envelope every second.
    double ring[kEnvelopeRingSize] = {};
    int ringPos = 0;
    Envelope env;
    // One second at a time, each a whole number of 1/60 s ticks.
    const uint32_t chunk = kRate / 60 * 60;
    const uint32_t frames = uint32_t(pcm.size() / 2);
    std::vector<LevelSnapshotEntry> entries;
    for (uint32_t at = 0; at < frames; at += chunk) {
        const uint32_t n = std::min(chunk, frames - at);
        entries.resize(SnapshotEntryCount(n, kRate));
        const EnvelopeJob job{&design.section1, &design.section2, ring, &ringPos, n, 2, kRate,
                              entries.data(), uint32_t(entries.size())};
        const uint32_t got = RunEnvelopePcm16(job, pcm.data() + size_t(at) * 2);
        for (uint32_t k = 0; k < got; ++k) {
            env.left.push_back(entries[k].left);
            env.right.push_back(entries[k].right);
        }
    }
    return env;
}

}  // namespace sound_test
