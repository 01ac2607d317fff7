// Velnor between small filters of our own: sample flags, partial frames,
// types on samples, the end-of-stream tail and its failures, flushing,
// state errors; and the float path through Wine's Sample Grabber.
#include "dll_support.h"
#include "graph_support.h"
#include "test_filters.h"
#include "thread_call.h"
#include "velnor_chain.h"
#include "watchdog.h"


#include "sf_plugin.h"

using namespace velnor_test;

namespace {

// An empty vector yields false, so a tail sample that arrived without any bytes cannot pass for
// silence.
bool AllZero(const std::vector<BYTE>& v) {
    for (BYTE b : v)
        if (b) return false;
    return !v.empty();
}

// Audio of the given format: noise for 16-bit PCM, a finite sine for float
// (random bits would hold NaNs).
std::vector<BYTE> AudioBytes(WORD tag, size_t bytes, unsigned seed) {
    if (tag == WAVE_FORMAT_PCM) return Noise(bytes, seed);
    std::vector<BYTE> v(bytes);
    // The loop writes whole 4-byte floats; one to three bytes left over keep the zero the vector
    // gave them. The seed shifts the sine by that many values, so buffers made with successive
    // seeds differ.
    for (size_t at = 0; at + 4 <= bytes; at += 4) {
        const float f = float(0.8 * std::sin(double(at / 4 + seed) * 0.013));
        std::memcpy(&v[at], &f, 4);
    }
    return v;
}

// Bytes per frame: 2 per channel for PCM and 4 for every other tag, so 16-bit stereo gives 4,
// float mono 4 and float stereo 8. The product is computed as int, hence the cast.
WORD BlockAlignOf(WORD tag, WORD channels) { return WORD(channels * (tag == WAVE_FORMAT_PCM ? 2 : 4)); }

void CheckInputFormat(ISfPlugInProp* prop, WORD tag, WORD channels, DWORD rate) {
    WAVEFORMATEX w = {};
    // A failed call ends the test here; otherwise the checks below would only report the zeros the
    // structure started with.
    REQUIRE(prop->GetInputFormat(&w) == S_OK);
    CHECK(w.wFormatTag == tag);
    CHECK(w.nChannels == channels);
    CHECK(w.nSamplesPerSec == rate);
    CHECK(w.nBlockAlign == BlockAlignOf(tag, channels));
}

// Pushes one buffer through the chain, checks it arrived unchanged and meters
// it in the reference too.
void PushAndMeter(Chain& c, ReferenceTransform& ref, const std::vector<BYTE>& data,
                  const AM_MEDIA_TYPE* pmt = nullptr) {
    // The sample goes out without the discontinuity flag, which is why the reference meters the
    // same bytes as Continuous. A null pmt leaves the sample without a type, so it has to be read
    // in the format already in force.
    REQUIRE(c.source->Push(data.data(), LONG(data.size()), false, pmt) == S_OK);
    // back() on an empty vector is undefined, so an undelivered sample has to stop the test before
    // the comparison.
    REQUIRE(!c.sink->m_pin.samples.empty());
    CHECK(c.sink->m_pin.samples.back() == data);
    ref.Meter(Continuous, std::vector<uint8_t>(data.begin(), data.end()));
}

// The filter's levels once its oldest block (here always shorter than the
// wait) has been shown to its end, against the reference's.
void CheckLevelsMatch(ISfPlugInProp* prop, ReferenceTransform& ref, DWORD waitMs = 300) {
    // The outputs start at -1 so that a GetLevels which returned S_OK without writing them could
    // not pass for a level of zero.
    double refL, refR, l = -1, r = -1;
    ref.FinalLevels(&refL, &refR);
    // The longest block metered through this helper is 4096 bytes of 16-bit stereo at 8000 Hz:
    // 1024 frames, or 128 ms, well inside the default 300 ms. Larger blocks or lower rates need a
    // longer wait.
    Sleep(waitMs);
    REQUIRE(prop->GetLevels(&l, &r) == S_OK);
    CHECK(std::isfinite(l));
    CHECK(std::isfinite(r));
    // Compared without a tolerance, so the reference must have been given the same bytes, formats
    // and adjustments as the filter. A push added to one side only breaks the match.
    CHECK(l == refL);
    CHECK(r == refR);
}

}  // namespace

TEST_CASE("discontinuity flags choose the processing mode; partial frames are cut, not metered") {
    ComScope com;
    DeleteUserDefault();
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 8192);
        c.Run();
        struct Push {
            LONG bytes;
            bool discontinuity;
        };
        // 4098 bytes of stereo 16-bit: 1024 frames metered, 4096 bytes leave.
        const Push pushes[] = {{4098, true}, {4096, true}, {4098, false}, {4096, false}, {4096, false}};
        // Both references see the same blocks, but only the first is told about discontinuities.
        // The second shows what a filter that ignored the flag would report.
        ReferenceTransform ref, refAllContinuous;
        ref.Start(WAVE_FORMAT_PCM, 2, 44100);
        refAllContinuous.Start(WAVE_FORMAT_PCM, 2, 44100);
        unsigned seed = 1;
        for (const Push& p : pushes) {
            // Comparing addresses picks out the second push, and works only because the loop
            // variable is a reference into the array. The adjustment thus changes between the two
            // flagged pushes, and in all three meters at the same point.
            if (&p == &pushes[1]) {
                // A changed adjustment lets a discontinuity clear the state.
                c.prop->SetAdjust(3.0);
                ref.SetAdjust(3.0);
                refAllContinuous.SetAdjust(3.0);
            }
            auto data = Noise(size_t(p.bytes), seed++);
            REQUIRE(c.source->Push(data.data(), p.bytes, p.discontinuity) == S_OK);
            // Integer division drops the partial frame: 4098 / 4 * 4 is 4096, while 4096 stays as
            // it is. The references and the comparison downstream both use this cut copy, never
            // the two stray bytes.
            std::vector<uint8_t> whole(data.begin(), data.begin() + p.bytes / 4 * 4);
            ref.Meter(p.discontinuity ? Discontinuity : Continuous, whole);
            refAllContinuous.Meter(Continuous, whole);
            REQUIRE(!c.sink->m_pin.samples.empty());
            CHECK(c.sink->m_pin.samples.back() == std::vector<BYTE>(whole.begin(), whole.end()));
            // The flag has to survive the trip as well, since filters further down rely on it just
            // as the metering does.
            CHECK(c.sink->m_pin.discontinuity.back() == p.discontinuity);
        }
        double l, r, refL, refR, contL, contR;
        ref.FinalLevels(&refL, &refR);
        refAllContinuous.FinalLevels(&contL, &contR);
        // If the two references agreed, the level checks below would pass whichever mode the
        // filter had used, and the test would prove nothing.
        CHECK(refL != contL);  // the modes matter for this stream
        CHECK(refR != contR);
        Sleep(100);            // past the 23 ms of the oldest block
        c.prop->GetLevels(&l, &r);
        CHECK(l == refL);
        CHECK(r == refR);
    }
    // The inner block has ended, so the chain is already destroyed; a count above zero here means
    // that some reference was not given back.
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a media type on a sample is checked: an acceptable one passes, a refused one is a run-time error") {
    ComScope com;
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096);
        c.Run();
        auto data = Noise(4096, 7);
        CMediaType same = AudioType(WAVE_FORMAT_PCM, 2, 44100);
        CHECK(c.source->Push(data.data(), 4096, false, &same) == S_OK);
        CHECK(c.sink->m_pin.samples.size() == 1);
        CMediaType wrong = AudioType(WAVE_FORMAT_PCM, 2, 44100);
        // Only the bit depth is changed, in this media type's own format block; the other fields
        // stay as in the accepted type.
        reinterpret_cast<WAVEFORMATEX*>(wrong.pbFormat)->wBitsPerSample = 8;
        CHECK(c.source->Push(data.data(), 4096, false, &wrong) == VFW_E_INVALIDMEDIATYPE);
        // This sample carries no type and would be fine by itself. It fails because the refusal
        // before it left the stream in error, and the code differs from that of the refusal.
        CHECK(c.source->Push(data.data(), 4096) == VFW_E_RUNTIME_ERROR);
        CHECK(c.sink->m_pin.samples.size() == 1);
        CheckInputFormat(c.prop, WAVE_FORMAT_PCM, 2, 44100);  // the refused type was not taken
        CMediaType threeChannels = AudioType(WAVE_FORMAT_PCM, 2, 44100);
        reinterpret_cast<WAVEFORMATEX*>(threeChannels.pbFormat)->nChannels = 3;
        // The error from the first refusal is still set. Without this flush the next push would
        // not show whether the three-channel type itself is refused.
        c.source->BeginFlush();
        c.source->EndFlush();
        CHECK(c.source->Push(data.data(), 4096, false, &threeChannels) == VFW_E_INVALIDMEDIATYPE);
        CHECK(c.sink->m_pin.samples.size() == 1);
        CheckInputFormat(c.prop, WAVE_FORMAT_PCM, 2, 44100);
        // A flush clears the error.
        c.source->BeginFlush();
        c.source->EndFlush();
        CHECK(c.source->Push(data.data(), 4096) == S_OK);
        // The two samples are the first push and this last one; none of the refused pushes got
        // through.
        CHECK(c.sink->m_pin.samples.size() == 2);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a type change in flight is metered in the new format from its sample on, across a restart") {
    ComScope com;
    DeleteUserDefault();
    struct Change {
        const char* what;
        WORD tag0, channels0;
        DWORD rate0;
        WORD tag1, channels1;
        DWORD rate1;
    };
    const Change changes[] = {
        {"44100 to 48000", WAVE_FORMAT_PCM, 2, 44100, WAVE_FORMAT_PCM, 2, 48000},
        {"stereo to mono", WAVE_FORMAT_PCM, 2, 44100, WAVE_FORMAT_PCM, 1, 44100},
        {"16-bit to float", WAVE_FORMAT_PCM, 2, 44100, WAVE_FORMAT_IEEE_FLOAT, 2, 44100},
        {"float to 16-bit", WAVE_FORMAT_IEEE_FLOAT, 2, 44100, WAVE_FORMAT_PCM, 2, 44100},
        {"float mono 96000 to 16-bit stereo 8000", WAVE_FORMAT_IEEE_FLOAT, 1, 96000, WAVE_FORMAT_PCM, 2, 8000},
    };
    for (const Change& ch : changes) {
        INFO(std::string(ch.what));
        {
            Chain c(AudioType(ch.tag0, ch.channels0, ch.rate0), 8192);
            c.Run();
            ReferenceTransform ref;
            ref.Start(ch.tag0, ch.channels0, ch.rate0);
            unsigned seed = 40;
            // The seed moves on with every push, so no two successive buffers are equal and a
            // stale sample at the sink cannot pass as the new one.
            auto push = [&](WORD tag, const AM_MEDIA_TYPE* pmt) { PushAndMeter(c, ref, AudioBytes(tag, 4096, seed++), pmt); };
            push(ch.tag0, nullptr);
            push(ch.tag0, nullptr);
            CMediaType next = AudioType(ch.tag1, ch.channels1, ch.rate1);
            // The reference changes format before the push that carries the new type, because that
            // very sample is already in the new format. Restarting it one push later would meter
            // those bytes in the old one.
            ref.Start(ch.tag1, ch.channels1, ch.rate1);
            push(ch.tag1, &next);
            // Only the first sample in the new format carries the type. These three have none and
            // must still be read in the new format, so the change has to outlast the sample that
            // announced it.
            for (int i = 0; i < 3; ++i) push(ch.tag1, nullptr);
            CheckInputFormat(c.prop, ch.tag1, ch.channels1, ch.rate1);
            INFO("first run");
            CheckLevelsMatch(c.prop, ref);

            // Upstream goes on in the type it announced: a new run meters it so.
            c.Stop();
            c.Run();
            // The reference is restarted as the filter was, in the format announced in flight and
            // not in the one the pins first connected with.
            ref.FreeSnapshotBlocks();
            ref.Start(ch.tag1, ch.channels1, ch.rate1);
            for (int i = 0; i < 3; ++i) push(ch.tag1, nullptr);
            INFO("second run");
            CheckLevelsMatch(c.prop, ref);
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}

TEST_CASE("the host's float path is refused while a pin is connected; the pins always meter their own format") {
    ComScope com;
    DeleteUserDefault();
    struct Row {
        const char* what;
        int channels, rate;
        bool stopped;        // the host stops its session again
        bool beforeConnect;  // the host's session comes before the pins connect
    };
    const Row rows[] = {
        {"0x4001 channels declared on connected pins", 0x4001, 44100, false, false},
        {"a float session at 48000 started and stopped on connected pins", 2, 48000, true, false},
        {"0x4001 channels declared before the pins connect", 0x4001, 44100, false, true},
        {"a float session at 48000 started and stopped before the pins connect", 2, 48000, true, true},
    };
    for (const Row& row : rows) {
        INFO(std::string(row.what));
        {
            // The last argument leaves the pins unconnected, so that each row can place the host's
            // calls before or after Connect.
            Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096, 1, false, false);
            ComPtr<ISfAudioTransformFloat> host;
            REQUIRE(c.velnorFilter->QueryInterface(IID_ISfAudioTransformFloat, host.Out()) == S_OK);
            // One expected result serves both host calls: they succeed while the pins are free and
            // are refused once the pins are connected.
            const HRESULT want = row.beforeConnect ? S_OK : VFW_E_WRONG_STATE;
            if (!row.beforeConnect) c.Connect();
            CHECK(host->StartProcessing(row.channels, row.rate) == want);
            if (row.stopped) CHECK(host->StopProcessing() == want);
            // In the third row the host's session is still open at this point, so connecting has
            // to take over from a live session and not merely from a closed one.
            if (row.beforeConnect) c.Connect();
            // While the pins hold the format, no host buffer is read with it.
            std::vector<float> buffer(2 * 441, 0.5f);
            // The buffer has room for 441 stereo frames, 882 floats. At 0x4001 channels the same
            // 441 frames would take over seven million floats, so a refusal has to come before the
            // buffer is touched.
            int frames = 441;
            CHECK(host->Process(buffer.data(), 441, 0) == VFW_E_WRONG_STATE);
            CHECK(host->GetTail(buffer.data(), &frames) == VFW_E_WRONG_STATE);
            // GetTail receives the frame count by pointer; a refused call must leave it unchanged.
            CHECK(frames == 441);
            CheckInputFormat(c.prop, WAVE_FORMAT_PCM, 2, 44100);

            c.Run();
            ReferenceTransform ref;
            ref.Start(WAVE_FORMAT_PCM, 2, 44100);
            for (unsigned seed = 60; seed < 64; ++seed) PushAndMeter(c, ref, Noise(4096, seed));
            CheckLevelsMatch(c.prop, ref);
            CHECK(host->StopProcessing() == VFW_E_WRONG_STATE);
            c.Stop();

            // Once the pins let go, the host path is open again.
            c.source->Pin()->Disconnect();
            // Disconnect releases only the pin it is called on, so each connection has to be
            // broken at both ends. All of this follows Stop, because pins are not to be
            // disconnected while their filter is active.
            c.velnorIn->Disconnect();
            CHECK(host->StartProcessing(2, 48000) == VFW_E_WRONG_STATE);  // the output still holds the type
            c.velnorOut->Disconnect();
            c.sink->Pin()->Disconnect();
            // With both of Velnor's pins released, the same call that was refused a moment ago
            // succeeds, and a whole host session runs through.
            CHECK(host->StartProcessing(2, 48000) == S_OK);
            CHECK(host->Process(buffer.data(), 441, 0) == S_OK);
            CHECK(host->StopProcessing() == S_OK);
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}

TEST_CASE("with no allocator named upstream, output buffers hold one second at the recomputed byte rate") {
    ComScope com;
    struct Row {
        WORD tag, channels;
        DWORD rate, statedBytesPerSec;
    };
    // The stated byte rates are far too large, zero or far too small. The buffer must instead
    // follow rate times frame size: 16000 bytes for the first two rows, 176400 for the third and
    // 384000 for the last.
    const Row rows[] = {
        {WAVE_FORMAT_PCM, 1, 8000, 64u << 20},
        {WAVE_FORMAT_PCM, 1, 8000, 0},
        {WAVE_FORMAT_PCM, 2, 44100, 1},
        {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        CAPTURE(row.rate);
        CAPTURE(row.statedBytesPerSec);
        {
            CMediaType mt = AudioType(row.tag, row.channels, row.rate);
            reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat)->nAvgBytesPerSec = row.statedBytesPerSec;
            Chain c(mt, 8192, 1, false, false);
            // This has to be set before Connect, since allocators are settled while the pins
            // connect. The null PeekAllocator below confirms that the input pin really was left
            // without one.
            c.source->m_pin.namesAllocator = false;
            c.Connect();
            REQUIRE(c.velnor->InputPin()->PeekAllocator() == nullptr);
            const int align = BlockAlignOf(row.tag, row.channels);
            const LONG second = LONG(row.rate) * align;
            CHECK(c.TailBytes(align) == second);

            // 20 ms of audio, then a tail of the buffer's size.
            c.Run();
            // 20 ms is rate / 50 frames: 160 frames or 320 bytes in the first row, 960 frames or
            // 7680 bytes in the last. Each row's push therefore fits the source's 8192-byte
            // buffer.
            const LONG bytes = LONG(row.rate / 50) * align;
            auto data = AudioBytes(row.tag, size_t(bytes), 3);
            REQUIRE(c.source->Push(data.data(), bytes) == S_OK);
            CHECK(c.source->EndOfStream() == S_OK);
            REQUIRE(c.sink->m_pin.samples.size() == 2);
            CHECK(c.sink->m_pin.samples[0] == data);
            // The tail's length comes from the output buffer and not from the data before it: one
            // second of zeros follows 20 ms of audio.
            CHECK(c.sink->m_pin.samples[1].size() == size_t(second));
            CHECK(AllZero(c.sink->m_pin.samples[1]));
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}

TEST_CASE("end of stream: one zeroed tail then end of stream; a second only end of stream; none before data") {
    ComScope com;
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 48000), 6002);
        c.Run();
        // Before any sample: no tail, the downstream result comes back.
        c.sink->m_pin.endOfStreamResult = S_FALSE;
        // S_FALSE serves as a marker here: it shows that the sink's own answer came back and not
        // an S_OK made up on the way.
        CHECK(c.source->EndOfStream() == S_FALSE);
        CHECK(c.sink->m_pin.samples.empty());
        CHECK(c.sink->m_pin.endOfStreams == 1);
        c.sink->m_pin.endOfStreamResult = S_OK;

        auto data = Noise(6000, 3);
        REQUIRE(c.source->Push(data.data(), 6000) == S_OK);
        CHECK(c.source->EndOfStream() == S_OK);
        REQUIRE(c.sink->m_pin.samples.size() == 2);
        CHECK(c.sink->m_pin.samples[1].size() == size_t(c.TailBytes(4)));
        CHECK(c.TailBytes(4) == 6000);  // 6002 rounded down to whole frames
        CHECK(AllZero(c.sink->m_pin.samples[1]));
        CHECK(c.sink->m_pin.endOfStreams == 2);
        // No sample has arrived since the last tail, so none is owed; the call itself still goes
        // downstream and is counted.
        CHECK(c.source->EndOfStream() == S_OK);
        CHECK(c.sink->m_pin.samples.size() == 2);
        CHECK(c.sink->m_pin.endOfStreams == 3);
        // Each end of stream came after everything delivered before it: the
        // tail went out first.
        CHECK(c.sink->m_pin.samplesAtEndOfStream == std::vector<size_t>{0, 2, 2});
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("tail failures: no delivery buffer returns its error, still ends the stream, and no real sample is zeroed later; Deliver failing still ends the stream") {
    ComScope com;
    {
        // The sink insists on its own allocator, so the tail comes from it.
        Chain c(AudioType(WAVE_FORMAT_PCM, 1, 8000), 2000, 1, true);
        c.Run();
        auto data = Noise(2000, 9);
        REQUIRE(c.source->Push(data.data(), 2000) == S_OK);
        // Set after the push, so the real sample has its buffer already and the request for the
        // tail is the one that fails.
        c.sink->m_pin.m_own->failGetBuffer = E_OUTOFMEMORY;
        CHECK(c.source->EndOfStream() == E_OUTOFMEMORY);
        // No tail, but the end of stream is passed on: a renderer signals
        // completion only on it.
        CHECK(c.sink->m_pin.endOfStreams == 1);
        CHECK(c.sink->m_pin.samples.size() == 1);
        c.sink->m_pin.m_own->failGetBuffer = S_OK;

        // A seek without a stop: flush, then new real samples arrive intact.
        c.source->BeginFlush();
        c.source->EndFlush();
        auto more = Noise(2000, 10);
        CHECK(c.source->Push(more.data(), 2000) == S_OK);
        REQUIRE(c.sink->m_pin.samples.size() == 2);
        // A failed tail must leave nothing pending: if the filter still believed it was producing
        // the tail, this sample would arrive as zeros.
        CHECK(c.sink->m_pin.samples[1] == more);

        // The tail now works; then Deliver failing in the tail.
        CHECK(c.source->EndOfStream() == S_OK);
        CHECK(c.sink->m_pin.samples.size() == 3);
        CHECK(AllZero(c.sink->m_pin.samples[2]));
        CHECK(c.sink->m_pin.endOfStreams == 2);
        // A new real sample makes a tail due again, which gives the next end of stream a tail
        // whose delivery can fail.
        REQUIRE(c.source->Push(data.data(), 2000) == S_OK);
        c.sink->m_pin.receiveResult = E_FAIL;
        CHECK(c.source->EndOfStream() == E_FAIL);
        CHECK(c.sink->m_pin.endOfStreams == 3);
        c.sink->m_pin.receiveResult = S_OK;
        CHECK(c.source->EndOfStream() == S_OK);  // flags cleared: no second tail
        // The five samples are data, the data after the flush, a tail, data again and the tail
        // answered with E_FAIL. The sink records a sample even when it refuses it, so the failed
        // tail counts.
        CHECK(c.sink->m_pin.samples.size() == 5);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a tail waiting on a one-buffer allocator held downstream is released by Stop") {
    ComScope com;
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096, 1);
        c.Run();
        c.sink->m_pin.holdSamples = true;
        auto data = Noise(4096, 5);
        REQUIRE(c.source->Push(data.data(), 4096) == S_OK);
        // The call blocks, so it runs on a thread of its own and leaves this one free to stop the
        // filters.
        ThreadCall call([&] { return c.source->EndOfStream(); });
        // The only buffer is held downstream: the tail waits for it.
        CHECK(call.Wait(300) == WAIT_TIMEOUT);
        c.sink->Filter()->Stop();
        CHECK(c.velnorFilter->Stop() == S_OK);
        CHECK(call.Wait(5000) == WAIT_OBJECT_0);
        // The sink still holds the buffer, which is released only below. So the wait ended because
        // the allocator was decommitted and not because a buffer came free, and this is the code
        // GetBuffer gives then.
        CHECK(call.hr == VFW_E_NOT_COMMITTED);
        // The test gives back the sink's reference by hand, because the next run needs this single
        // buffer. The pointer is then cleared so that it does not outlast the reference.
        c.sink->m_pin.held->Release();
        c.sink->m_pin.held = nullptr;
        // And the next run works with real samples.
        c.sink->m_pin.holdSamples = false;
        c.Run();
        REQUIRE(c.source->Push(data.data(), 4096) == S_OK);
        CHECK(c.sink->m_pin.samples.back() == data);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a flush while the tail waits for the one buffer held downstream neither deadlocks nor loses the next stream") {
    ComScope com;
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096, 1);
        // The waits on the two threads have limits of their own, at most 300 + 5000 + 5000 in all.
        // Calls made directly, such as EndFlush, have none; the watchdog's much larger limit
        // covers those.
        Watchdog watchdog(30000, "deadlock between a waiting tail and a flush");
        c.Run();
        c.sink->m_pin.holdSamples = true;
        auto data = Noise(4096, 7);
        REQUIRE(c.source->Push(data.data(), 4096) == S_OK);
        ThreadCall eos([&] { return c.source->EndOfStream(); });
        CHECK(eos.Wait(300) == WAIT_TIMEOUT);  // the tail waits for the buffer

        // A seek upstream: the flush arrives on another thread while the
        // streaming thread is inside EndOfStream holding the receive lock.
        ThreadCall flush([&] { return c.velnorIn->BeginFlush(); });
        // BeginFlush must not wait for the receive lock. Passing the flush on is what makes the
        // sink release the buffer, so a flush waiting for that lock would wait for a tail that is
        // itself waiting for the flush.
        CHECK(flush.Wait(5000) == WAIT_OBJECT_0);
        CHECK(flush.hr == S_OK);
        CHECK(c.sink->m_pin.beginFlushes == 1);
        // The sink let go of its sample; the tail got it and finished; what it
        // delivered into the flush was dropped downstream.
        CHECK(eos.Wait(5000) == WAIT_OBJECT_0);
        // Any success code will do: a tail delivered into a flushing sink may be answered with
        // S_FALSE, which is not an error.
        CHECK(SUCCEEDED(eos.hr));
        CHECK(c.sink->m_pin.samples.size() == 1);
        CHECK(c.sink->m_pin.endOfStreams == 0);
        // EndFlush comes only after the EndOfStream call has returned. Ending the flush earlier
        // could let the old stream's tail into the new one.
        REQUIRE(c.velnorIn->EndFlush() == S_OK);

        // After the seek, without a stop: real samples pass unchanged, and the
        // new stream's end gets its own tail.
        c.sink->m_pin.holdSamples = false;
        auto next = Noise(4096, 8);
        REQUIRE(c.source->Push(next.data(), 4096) == S_OK);
        REQUIRE(c.sink->m_pin.samples.size() == 2);
        CHECK(c.sink->m_pin.samples[1] == next);
        CHECK(c.source->EndOfStream() == S_OK);
        REQUIRE(c.sink->m_pin.samples.size() == 3);
        CHECK(c.sink->m_pin.samples[2].size() == size_t(c.TailBytes(4)));
        CHECK(AllZero(c.sink->m_pin.samples[2]));
        CHECK(c.sink->m_pin.endOfStreams == 1);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("flushing drops samples and end of stream and passes downstream; stopped answers VFW_E_WRONG_STATE") {
    ComScope com;
    {
        Chain c(AudioType(WAVE_FORMAT_PCM, 2, 44100), 4096);
        IMemInputPin* mem = nullptr;
        // This returns a counted reference in a raw pointer; it has to be released by hand before
        // the chain goes, or the live object count at the end would not reach zero.
        c.velnorIn->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem));
        c.Run();
        auto data = Noise(4096, 2);
        REQUIRE(c.source->Push(data.data(), 4096) == S_OK);
        CHECK(c.velnorIn->BeginFlush() == S_OK);
        CHECK(c.sink->m_pin.beginFlushes == 1);
        // Pushed by hand: the source's own sample, while Velnor flushes.
        IMediaSample* s = nullptr;
        REQUIRE(c.source->m_pin.GetDeliveryBuffer(&s, nullptr, nullptr, 0) == S_OK);
        s->SetActualDataLength(4096);
        // S_FALSE is a success code that tells upstream to stop sending; it must not be mistaken
        // for a failure of the stream.
        CHECK(mem->Receive(s) == S_FALSE);
        CHECK(c.velnorIn->EndOfStream() == S_FALSE);
        CHECK(c.sink->m_pin.endOfStreams == 0);
        CHECK(c.velnorIn->EndFlush() == S_OK);
        CHECK(c.sink->m_pin.endFlushes == 1);
        // The same sample that was dropped during the flush is accepted now, so the refusal left
        // nothing behind.
        CHECK(mem->Receive(s) == S_OK);
        CHECK(c.velnorIn->NewSegment(10, 20, 1.0) == S_OK);
        // Downstream-first stop: Velnor stops, a late sample is refused.
        c.sink->Filter()->Stop();
        c.velnorFilter->Stop();
        CHECK(mem->Receive(s) == VFW_E_WRONG_STATE);
        CHECK(c.velnorIn->EndOfStream() == VFW_E_WRONG_STATE);
        // GetDeliveryBuffer handed the test a reference of its own, and none of the Receive calls
        // used it up.
        s->Release();
        mem->Release();
        // The two are the pushed sample and the one received after EndFlush; those offered during
        // the flush and after the stop left no trace.
        CHECK(c.sink->m_pin.samples.size() == 2);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("32-bit float from a source of our own through Velnor, the Sample Grabber and the Null Renderer") {
    ComScope com;
    DeleteUserDefault();
    for (WORD channels : {WORD(1), WORD(2)}) {
        CAPTURE(channels);
        {
            const DWORD rate = 48000;
            // 4800 frames of 4 bytes per channel: 19200 bytes for mono and 38400 for stereo.
            const LONG cbBuffer = LONG(rate / 10) * 4 * channels;  // 100 ms
            auto* source = new TestSource(AudioType(WAVE_FORMAT_IEEE_FLOAT, channels, rate), cbBuffer, 2);
            // The test keeps its own reference, so the source outlives its removal from the graph
            // and can still be used until the matching Release.
            source->Filter()->AddRef();
            ComPtr<IGraphBuilder> graph;
            // Without a reference clock the renderer does not hold samples back until their
            // presentation times, so the stream runs as fast as it is pushed.
            REQUIRE(SUCCEEDED(CreateGraphWithoutClock(&graph)));
            ComPtr<IBaseFilter> velnor, grab, rend;
            ComPtr<ISfPlugInProp> prop;
            REQUIRE(CreateVelnor(IID_IBaseFilter, velnor.Out()) == S_OK);  // as a host creates it
            REQUIRE(velnor->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
            prop->SetAdjust(0.0);
            REQUIRE(SUCCEEDED(CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                               grab.Out())));
            REQUIRE(SUCCEEDED(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                               rend.Out())));
            SampleRecorder rec;
            ComPtr<ISampleGrabber> sg;
            grab->QueryInterface(__uuidof(ISampleGrabber), sg.Out());
            // Mode 0 makes the grabber call back with the media sample itself; mode 1 would hand
            // over a buffer instead.
            sg->SetCallback(&rec, 0);
            graph->AddFilter(source->Filter(), L"Source");
            graph->AddFilter(velnor, L"Velnor");
            graph->AddFilter(grab, L"Grabber");
            graph->AddFilter(rend, L"Renderer");
            ComPtr<IPin> vIn, vOut;
            velnor->FindPin(L"In", &vIn);
            velnor->FindPin(L"Out", &vOut);
            ComPtr<IPin> gIn(FindPinByDir(grab, PINDIR_INPUT));
            // ConnectDirect adds no intermediate filters. A refused float type therefore fails
            // here and cannot be hidden by a converter slipped into the graph.
            REQUIRE(graph->ConnectDirect(source->Pin(), vIn, nullptr) == S_OK);
            REQUIRE(graph->ConnectDirect(vOut, gIn, nullptr) == S_OK);
            REQUIRE(ConnectByDir(graph, grab, rend) == S_OK);
            ComPtr<IMediaControl> control;
            graph->QueryInterface(IID_IMediaControl, control.Out());
            REQUIRE(SUCCEEDED(control->Run()));
            std::vector<float> audio(size_t(rate / 10) * channels * 5);
            for (size_t i = 0; i < audio.size(); i++) audio[i] = float(0.5 * std::sin(double(i) * 0.01));
            ReferenceTransform ref;
            ref.Start(WAVE_FORMAT_IEEE_FLOAT, channels, rate);
            std::vector<uint8_t> in;
            for (int b = 0; b < 5; b++) {
                // The cast comes before the addition, so the offset counts bytes; added to a float
                // pointer it would land four times too far.
                const BYTE* p = reinterpret_cast<const BYTE*>(audio.data()) + size_t(b) * cbBuffer;
                REQUIRE(source->Push(p, cbBuffer) == S_OK);
                ref.Meter(Continuous, std::vector<uint8_t>(p, p + cbBuffer));
                in.insert(in.end(), p, p + cbBuffer);
            }
            REQUIRE(source->EndOfStream() == S_OK);
            ComPtr<IMediaEvent> ev;
            graph->QueryInterface(IID_IMediaEvent, ev.Out());
            long code = 0;
            // Completion is signalled only once the renderer has received the end of stream, so
            // this also shows that Velnor passed it on. By then the grabber has seen every sample,
            // and the recorder can be read.
            CHECK(ev->WaitForCompletion(10000, &code) == S_OK);
            CHECK(code == EC_COMPLETE);
            REQUIRE(rec.samples.size() == 6);
            std::vector<uint8_t> out;
            for (int b = 0; b < 5; b++) out.insert(out.end(), rec.samples[b].begin(), rec.samples[b].end());
            CHECK(out == in);
            CHECK(rec.samples[5].size() == size_t(cbBuffer));
            CHECK(AllZero(std::vector<BYTE>(rec.samples[5].begin(), rec.samples[5].end())));
            // The tail is metered too, in a mode of its own; without it the reference would be one
            // block short of the filter.
            ref.Meter(Tail, rec.samples[5]);
            double refL, refR, l, r;
            ref.FinalLevels(&refL, &refR);
            // Twice the length of a block, since every buffer here, the tail included, lasts 100
            // ms.
            Sleep(200);
            prop->GetLevels(&l, &r);
            CHECK(l == refL);
            CHECK(r == refR);
            // Two silent meters would agree as well, so this makes sure that the match was between
            // real levels.
            CHECK(refL > 0.1);
            control->Stop();
            prop->GetLevels(&l, &r);
            // Stopping resets what the filter reports, so the levels had to be compared before
            // this point.
            CHECK(l == 0.0);
            graph->RemoveFilter(source->Filter());
            source->Filter()->Release();
        }
        CHECK(ModuleCounts::LiveObjects() == 0);
        // A COM server agrees to be unloaded only when no objects or locks remain, so this check
        // follows the end of the block that held the graph and the filters.
        CHECK(VelnorCanUnloadNow() == S_OK);
    }
}
