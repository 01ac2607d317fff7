// Velnor in a graph that plays to a sound device: File Source -> WAVE Parser ->
// Velnor -> DirectSound Renderer into a private null sink whose monitor is
// recorded, so the test checks what arrived, not what a filter passed on.
#include <doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ballistics.h"
#include "host_run_support.h"
#include "page_test_support.h"
#include "meter_reading.h"
#include "programme.h"
#include "sound_support.h"

using namespace sound_test;

namespace {

double Ms(int64_t frames) { return 1000.0 * double(frames) / kRate; }

double Db(double level) { return 20.0 * std::log10(std::max(level, 1e-10)); }

struct Poll {
    int64_t frame;  // how far the recording had got when the levels were read
    double left, right;
};

// Plays the graph to its end, reading Velnor's levels every 10 ms.
std::vector<Poll> PlayToEnd(SoundGraph& g, const MonitorRecording& rec, double seconds) {
    std::vector<Poll> polls;
    REQUIRE(SUCCEEDED(g.control->Run()));
    long code = 0;
    const DWORD start = GetTickCount();
    while (g.events->WaitForCompletion(10, &code) != S_OK && GetTickCount() - start < DWORD((seconds + 10) * 1000)) {
        Poll p{rec.Frames(), 0, 0};
        REQUIRE(g.prop->GetLevels(&p.left, &p.right) == S_OK);
        polls.push_back(p);
    }
    CHECK(code == EC_COMPLETE);
    // What the device still holds drains into the monitor.
    rec.WaitFor(0.5);
    return polls;
}

// Each segment of the programme as heard: its sound starts when the file's
// does, give or take what a dropout of the device shifts it by (the renderer
// skips ahead to its clock after one), never more than the device's latency,
// and where it holds still has the file's level on each channel, measured
// where the segment's own start places it.
void CheckSegments(const std::vector<int16_t>& file, const std::vector<int16_t>& heard, int64_t offset) {
    int64_t local = offset;
    for (const velnor_host::ProgrammeSegment& s : velnor_host::DefaultProgramme()) {
        int64_t from = int64_t(s.start * kRate), to = int64_t((s.start + s.duration) * kRate);
        CAPTURE(s.legend);
        // A segment whose sound starts out of silence places itself; one that
        // goes on from the segment before is placed by that one.
        const int64_t onsetFile = FirstAbove(file, std::max<int64_t>(0, from - offset / 2), 50);
        if (onsetFile >= from && onsetFile < from + kRate / 100) {
            const int64_t onsetHeard = FirstAbove(heard, local + from - offset / 2, 50);
            REQUIRE(onsetHeard >= 0);
            local = onsetHeard - onsetFile;
            MESSAGE(s.start << " s: heard " << Ms(local - offset) << " ms off where the file's start places it");
            CHECK(std::fabs(Ms(local - offset)) <= Ms(offset));
        }
        // Levels where the segment holds still (music does not), clear of the
        // edges, which a shift of a few milliseconds would blur.
        if (s.steadyTo <= s.steadyFrom) continue;
        from += kRate / 20;
        to -= kRate / 20;
        for (int c = 0; c < 2; ++c) {
            CAPTURE(c);
            const double want = MedianRmsDb(file, from, to, c), got = MedianRmsDb(heard, local + from, local + to, c);
            MESSAGE(s.start << " s channel " << c << ": file " << want << " dB, heard " << got << " dB");
            if (want <= -50) {
                CHECK(got <= -50);  // silence, or the last of a note's decay
            } else {
                CHECK(std::fabs(got - want) <= 0.05);
            }
        }
    }
}

// Velnor's readings, taken while the device played, against the engine's own
// envelope of the recording: the best lag between them and the median error
// there, over the readings above the needles' rest.
struct Follow {
    double lagMs = 0, medianDb = 1e9;
    size_t compared = 0;
};
Follow FollowEnvelope(const std::vector<Poll>& polls, const Envelope& env, int64_t runMark, double gain) {
    Follow best;
    const double rest = velnor_host::LevelForReading(-20.0) / gain;
    for (int lag = -30; lag <= 30; ++lag) {  // in 1/60 s ticks
        std::vector<double> errors;
        for (const Poll& p : polls) {
            const int64_t tick = (p.frame - runMark) * 60 / kRate - lag;
            if (tick < 0 || size_t(tick) >= env.left.size()) continue;
            const double heard[2] = {env.left[size_t(tick)], env.right[size_t(tick)]};
            const double shown[2] = {p.left / gain, p.right / gain};
            for (int c = 0; c < 2; ++c)
                if (heard[c] > rest && shown[c] > rest) errors.push_back(std::fabs(Db(shown[c]) - Db(heard[c])));
        }
        if (errors.size() < polls.size() / 4) continue;
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        const double median = errors[errors.size() / 2];
        if (median < best.medianDb) best = {lag * 1000.0 / 60, median, errors.size()};
    }
    return best;
}

}  // namespace

TEST_CASE("the programme arrives at the device as the file holds it, and the meter follows what is heard") {
    REQUIRE(host_test::Registration().hr == S_OK);
    MonitorRecording rec;
    REQUIRE_MESSAGE(rec.Open(), "no recording of the sink's monitor (VELNOR_TEST_MONITOR)");
    const std::vector<int16_t> file = velnor_host::RenderProgramme(kRate);
    const int64_t frames = int64_t(file.size() / 2);
    SoundGraph g;
    g.Build(WriteStereoWav(L"velnor-sound-programme.wav", file));
    double adjust = 0;
    REQUIRE(g.prop->GetAdjust(&adjust) == S_OK);

    const int64_t runMark = rec.Frames();
    const std::vector<Poll> polls = PlayToEnd(g, rec, double(frames) / kRate);
    REQUIRE(SUCCEEDED(g.control->Stop()));
    const std::vector<int16_t> heard = rec.Read(runMark, rec.Frames());

    // Where the file's first sound was heard places the whole file.
    const int64_t onsetFile = FirstAbove(file, 0, 50), onsetHeard = FirstAbove(heard, 0, 50);
    REQUIRE(onsetFile > 0);
    REQUIRE(onsetHeard >= 0);
    const int64_t offset = onsetHeard - onsetFile;
    MESSAGE("the file's start was heard " << Ms(offset) << " ms after Run");
    CHECK(offset >= 0);
    CHECK(Ms(offset) <= 500.0);

    CheckSegments(file, heard, offset);
    // Nothing after the end: no part played twice.
    const int64_t last = int64_t(velnor_host::ProgrammeSeconds() * kRate);
    CHECK(FirstAbove(heard, offset + last + kRate / 10, 2) == -1);

    const Follow f = FollowEnvelope(polls, EnvelopeOf(heard), runMark, AdjustmentGain(adjust));
    MESSAGE("the meter's readings match the recording's envelope heard " << -f.lagMs << " ms after them, median "
                                                                          << "error " << f.medianDb << " dB over "
                                                                          << f.compared << " readings");
    CHECK(f.medianDb <= 0.5);
    // Velnor times its readings by when buffers pass through it, which with a
    // device is ahead of when they are heard: never behind by more than one
    // buffer, and ahead by no more than the device's latency and the
    // renderer's queue.
    CHECK(f.lagMs >= -500.0);
    CHECK(f.lagMs <= 50.0);
}

namespace {

// Every frame says where in the file it comes from: bit 14 set on both
// channels and 14 bits of the frame's index in each, so silence (0, 0) and any
// altered sample read as no position.
std::vector<int16_t> PositionFile(double seconds) {
    std::vector<int16_t> pcm(size_t(seconds * kRate) * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        pcm[2 * i] = int16_t(0x4000 | (i & 0x3FFF));
        pcm[2 * i + 1] = int16_t(0x4000 | ((i >> 14) & 0x3FFF));
    }
    return pcm;
}

// A stretch of the recording that plays the file's frames one after another.
struct Run {
    int64_t heardFrom, heardTo;  // recording frames [from, to)
    int64_t position;            // the file frame heard first
};

// Splits the recording into such stretches; `invalid` counts frames that are
// neither silence nor a position.
std::vector<Run> RunsOf(const std::vector<int16_t>& heard, int64_t* invalid) {
    std::vector<Run> runs;
    *invalid = 0;
    int64_t expect = -1;
    for (size_t f = 0; f < heard.size() / 2; ++f) {
        const int l = heard[2 * f], r = heard[2 * f + 1];
        if (l == 0 && r == 0) {
            expect = -1;
            continue;
        }
        if ((l & 0xC000) != 0x4000 || (r & 0xC000) != 0x4000) {
            ++*invalid;
            expect = -1;
            continue;
        }
        const int64_t pos = int64_t(l & 0x3FFF) | (int64_t(r & 0x3FFF) << 14);
        if (pos != expect) runs.push_back({int64_t(f), int64_t(f), pos});
        runs.back().heardTo = int64_t(f) + 1;
        expect = pos + 1;
    }
    return runs;
}

// A dropout: the device fell silent for a moment, or skipped ahead to the
// renderer's clock after one, and went on at or a little after where it
// was, never before (that would be a repeat). Well short of the pause and
// the hang this test makes.
constexpr int64_t kDropoutFrames = kRate * 15 / 100;  // 150 ms

struct Piece {
    Run first, last;
    int dropouts = 0;
    int64_t silentFrames = 0, lostFrames = 0;
    int64_t HeardTo() const { return last.heardTo; }
    int64_t EndPosition() const { return last.position + last.heardTo - last.heardFrom; }
};

// The stretches joined across dropouts: what played from one action on the
// graph (a run, a resume, a seek) to the next. Wine's DirectSound Renderer,
// in the first moments after a resume, at times falls silent and then skips
// ahead to its clock by up to about as long as the pause lasted (seen with
// and without Velnor in the graph); in the two seconds after the sound comes
// back from the pause, a dropout may be that long.
std::vector<Piece> PiecesOf(const std::vector<Run>& runs, int64_t pauseFrames) {
    std::vector<Piece> pieces;
    int64_t resumed = -1;
    for (const Run& r : runs) {
        if (!pieces.empty()) {
            Piece& p = pieces.back();
            const int64_t silent = r.heardFrom - p.HeardTo(), lost = r.position - p.EndPosition();
            const bool afterResume = resumed >= 0 && r.heardFrom < resumed + 2 * int64_t(kRate);
            const int64_t allowed = afterResume ? pauseFrames + kDropoutFrames : kDropoutFrames;
            if (silent <= allowed && lost >= 0 && lost <= allowed) {
                ++p.dropouts;
                p.silentFrames += silent;
                p.lostFrames += lost;
                p.last = r;
                continue;
            }
            if (resumed < 0 && silent >= pauseFrames * 8 / 10) resumed = r.heardFrom;
        }
        pieces.push_back({r, r});
    }
    return pieces;
}

// The page in a window of this thread, live on the graph's Velnor.
struct OpenPage {
    FakeSite site;
    ComPtr<IPropertyPage> page;
    HWND host = nullptr;
    explicit OpenPage(IBaseFilter* velnor) {
        ComPtr<ISpecifyPropertyPages> spp;
        REQUIRE(velnor->QueryInterface(IID_ISpecifyPropertyPages, spp.Out()) == S_OK);
        CAUUID pages{};
        REQUIRE(spp->GetPages(&pages) == S_OK);
        REQUIRE(pages.cElems >= 1);
        const CLSID clsid = pages.pElems[0];
        CoTaskMemFree(pages.pElems);
        REQUIRE(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.Out()) == S_OK);
        REQUIRE(page->SetPageSite(&site) == S_OK);
        IUnknown* obj = velnor;
        REQUIRE(page->SetObjects(1, &obj) == S_OK);
        host = CreateHostWindow();
        RECT rc{0, 0, 600, 360};
        REQUIRE(page->Activate(host, &rc, FALSE) == S_OK);
        page->Show(SW_SHOWNORMAL);
    }
    ~OpenPage() {
        page->Show(SW_HIDE);
        page->Deactivate();
        page->SetObjects(0, nullptr);
        page->SetPageSite(nullptr);
        page.Reset();
        DestroyWindow(host);
    }
    // The page's thread stops answering: a repaint is due and nobody paints.
    void Hang(DWORD ms) const {
        RedrawWindow(host, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
        Sleep(ms);
    }
};

double Seconds(LARGE_INTEGER from) {
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return double(now.QuadPart - from.QuadPart) / double(freq.QuadPart);
}

}  // namespace

TEST_CASE("pause, resume, seeks and a hung page leave no gap in the sound beyond the pause") {
    REQUIRE(host_test::Registration().hr == S_OK);
    MonitorRecording rec;
    REQUIRE_MESSAGE(rec.Open(), "no recording of the sink's monitor (VELNOR_TEST_MONITOR)");
    SoundGraph g;
    g.Build(WriteStereoWav(L"velnor-sound-positions.wav", PositionFile(12.0)));
    OpenPage page(g.velnor);

    const int64_t runMark = rec.Frames();
    REQUIRE(SUCCEEDED(g.control->Run()));
    PumpFor(2000);
    page.Hang(1500);
    PumpFor(500);
    REQUIRE(SUCCEEDED(g.control->Pause()));
    LARGE_INTEGER paused;
    QueryPerformanceCounter(&paused);
    PumpFor(1000);
    const double pauseSeconds = Seconds(paused);
    REQUIRE(SUCCEEDED(g.control->Run()));
    PumpFor(1500);
    g.Seek(8.0);  // forward, while playing
    PumpFor(1500);
    g.Seek(1.0);  // back
    PumpFor(1000);
    REQUIRE(SUCCEEDED(g.control->Stop()));
    rec.WaitFor(0.3);
    const std::vector<int16_t> heard = rec.Read(runMark, rec.Frames());

    int64_t invalid = 0;
    const std::vector<Piece> pieces = PiecesOf(RunsOf(heard, &invalid), int64_t(pauseSeconds * kRate));
    for (const Piece& p : pieces)
        MESSAGE("heard " << Ms(p.first.heardFrom) << " to " << Ms(p.HeardTo()) << " ms after Run: the file from "
                         << Ms(p.first.position) << " to " << Ms(p.EndPosition()) << " ms, " << p.dropouts
                         << " dropouts (" << Ms(p.silentFrames) << " ms silent, " << Ms(p.lostFrames)
                         << " ms of the file skipped)");
    // Every frame heard is a frame of the file, unaltered.
    CHECK(invalid == 0);
    // Whatever the page does, the sound goes on: one piece from the start
    // through the hang to the pause, one from the resume to the first seek,
    // and one per seek, none with more than a moment's dropout in it.
    REQUIRE(pieces.size() == 4);
    const double latency = Ms(pieces[0].first.heardFrom);
    MESSAGE("the device's latency: the file's start heard " << latency << " ms after Run");
    CHECK(pieces[0].first.position == 0);
    CHECK(latency <= 500.0);
    CHECK(Ms(pieces[0].HeardTo()) >= 3900.0);
    // Resumed where it paused, after as long as the pause lasted.
    CHECK(pieces[1].first.position == pieces[0].EndPosition());
    const double gap = Ms(pieces[1].first.heardFrom - pieces[0].HeardTo());
    MESSAGE("pause of " << pauseSeconds * 1000 << " ms heard as " << gap << " ms of silence");
    CHECK(std::fabs(gap - pauseSeconds * 1000) <= 100.0);
    // Each seek lands on its position after the silence of a flush: what the
    // device held is dropped and the new position takes its latency to arrive.
    const double targets[] = {8.0, 1.0};
    for (int k = 0; k < 2; ++k) {
        const Piece& before = pieces[size_t(k) + 1];
        const Piece& after = pieces[size_t(k) + 2];
        CAPTURE(k);
        CHECK(after.first.position == int64_t(targets[k] * kRate));
        const double silence = Ms(after.first.heardFrom - before.HeardTo());
        MESSAGE("seek to " << targets[k] << " s: " << silence << " ms of silence");
        CHECK(silence >= 0.0);
        CHECK(silence <= latency + 100.0);
    }
}

namespace {

// The last frame where either channel's magnitude exceeds `threshold`; -1 if
// none.
int64_t LastAbove(const std::vector<int16_t>& pcm, int threshold) {
    for (size_t i = pcm.size(); i-- > 0;)
        if (std::abs(int(pcm[i])) > threshold) return int64_t(i / 2);
    return -1;
}

}  // namespace

// The player runs one graph per process, so its graph is always the first the
// process plays into the DirectSound Renderer: a sound from the file's first
// frame must be heard whole, as the meter shows it.
TEST_CASE("the player's first graph plays a sound that starts with the file, whole and at its level") {
    REQUIRE(host_test::Registration().hr == S_OK);
    MonitorRecording rec;
    REQUIRE_MESSAGE(rec.Open(), "no recording of the sink's monitor (VELNOR_TEST_MONITOR)");
    // 0.3 s of a 1 kHz tone from frame 0 at -6 dB full scale, then silence.
    const int64_t tone = kRate * 3 / 10;
    std::vector<int16_t> file(size_t(kRate) * 2, 0);
    for (int64_t i = 0; i < tone; ++i)
        file[size_t(i) * 2] = file[size_t(i) * 2 + 1] =
            int16_t(std::lround(16384.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * double(i) / kRate)));
    const std::wstring wav = WriteStereoWav(L"velnor-sound-pluck.wav", file);

    const int64_t mark = rec.Frames();
    const host_test::HostRun run = host_test::RunHost({L"--renderer", L"dsound", L"--no-window", wav});
    INFO(run.out << run.err);
    REQUIRE(run.exitCode == 0);
    CHECK(host_test::Has(run.out, "renderer: DirectSound Renderer"));
    rec.WaitFor(0.3);
    const std::vector<int16_t> heard = rec.Read(mark, rec.Frames());

    const int64_t onset = FirstAbove(heard, 0, 50);
    MESSAGE("the player ran " << run.seconds << " s; its sound was first heard " << Ms(onset) << " ms after it "
                              << "started");
    REQUIRE_MESSAGE(onset >= 0, "nothing of the file was heard");
    const int64_t fileLast = LastAbove(file, 50), heardLast = LastAbove(heard, 50);
    const int64_t fileOnset = FirstAbove(file, 0, 50);
    MESSAGE("the tone lasts " << Ms(fileLast - fileOnset) << " ms in the file, heard for " << Ms(heardLast - onset)
                              << " ms");
    CHECK(std::fabs(Ms(heardLast - onset) - Ms(fileLast - fileOnset)) <= 20.0);
    // Its level over the whole tone but its edges: a start that is skipped
    // or a gap in it brings it down.
    const int64_t edge = kRate / 100;
    for (int c = 0; c < 2; ++c) {
        CAPTURE(c);
        const double want = RmsDb(file, fileOnset + edge, fileLast - edge, c);
        const double got = RmsDb(heard, onset + edge, onset + (fileLast - fileOnset) - edge, c);
        MESSAGE("channel " << c << ": file " << want << " dB, heard " << got << " dB");
        CHECK(std::fabs(got - want) <= 1.0);
    }
}
