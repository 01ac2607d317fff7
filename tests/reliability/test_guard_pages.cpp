// Every buffer the plug-in reads or writes for a caller, placed so that it
// ends exactly where an inaccessible page begins: one byte too far crashes
// the test. x64 and x86 alike.
#include <vector>

#include "probe_plugin.h"
#include "stream_record.h"

using namespace reliability;

namespace {

// Deterministic non-silent bytes.
void Fill(BYTE* p, size_t n, uint32_t seed) {
    // A linear congruential generator whose unsigned arithmetic wraps by design. The top byte is
    // used because the low bits of such a generator repeat after short periods. With seed 0 the
    // first byte is 1013904223 >> 24 = 60.
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = BYTE(seed >> 24);
    }
}

// A float pattern without NaNs, so the engine has finite audio to meter.
void FillFloats(float* p, size_t n) {
    // i * 37 % 200 runs from 0 to 199, so the values lie between -1.0 and 0.99, starting -1.0,
    // -0.63, -0.26. 37 and 200 share no factor, so the pattern repeats only after 200 samples.
    for (size_t i = 0; i < n; ++i) p[i] = float((int(i * 37 % 200) - 100) / 100.0);
}

}  // namespace

// Each buffer goes through the filter twice, first as audio and then as a tail. The order matters,
// because the tail pass overwrites the bytes that the audio pass is checked against.
TEST_CASE("Transform reads no byte past a sample of any length, cuts partial frames, zero-fills a tail to its end") {
    DeleteUserDefault();
    struct Format {
        WORD tag, channels;
    };
    const Format formats[] = {{WAVE_FORMAT_PCM, 1}, {WAVE_FORMAT_PCM, 2}, {WAVE_FORMAT_IEEE_FLOAT, 1},
                              {WAVE_FORMAT_IEEE_FLOAT, 2}};
    ProbePlugIn* filter = ProbePlugIn::Create();
    for (const Format& f : formats) {
        CAPTURE(f.tag);
        CAPTURE(f.channels);
        filter->Start(f.tag, f.channels, 44100);
        const LONG align = filter->BlockAlign();
        // Every length up to 64 frames and a few beyond, whole or not.
        std::vector<LONG> lengths;
        // With a frame of 4 bytes this gives the lengths 0 to 260, so each possible remainder is
        // tried many times.
        for (LONG n = 0; n <= 64 * align + align; ++n) lengths.push_back(n);
        // Longer lengths around a frame boundary: exact, one byte over, one byte short, and the
        // largest remainder, align - 1.
        for (LONG n : {735 * align, 735 * align + 1, 4410 * align - 1, 44100 * align + align - 1}) lengths.push_back(n);
        for (LONG length : lengths) {
            CAPTURE(length);
            // Length 0 puts the data pointer on the inaccessible page itself, so even one byte
            // read from an empty sample faults.
            GuardedBuffer buf{size_t(length)};
            Fill(buf.data(), buf.size(), uint32_t(length));
            if (f.tag == WAVE_FORMAT_IEEE_FLOAT) {
                // Finite samples (random bits would hold NaNs, which the
                // meter shows as they come); the cut-off bytes stay random.
                for (LONG at = 0; at + 4 <= length; at += 4) {
                    // Values from -0.99 to 0.99. The buffer is placed by its end, so with an odd
                    // length its floats are unaligned and are copied with memcpy.
                    const float v = float((at % 397) - 198) / 200.0f;
                    std::memcpy(buf.data() + at, &v, 4);
                }
            }
            std::vector<BYTE> before(buf.data(), buf.data() + buf.size());
            GuardSample sample(buf.data(), length, length);
            sample.m_discontinuity = length % 3 == 0;
            REQUIRE(filter->Transform(&sample) == S_OK);
            // With a frame of 4 bytes, 7 bytes are cut to 4. The comparison that follows still
            // covers all 7, because the cut changes the reported length and not the bytes.
            CHECK(sample.GetActualDataLength() == length / align * align);
            CHECK(std::memcmp(before.data(), buf.data(), buf.size()) == 0);
            CHECK(IsInaccessible(buf.end()));

            // The tail: the whole buffer (GetSize) is zeroed and metered,
            // whatever its actual length said.
            GuardSample tail(buf.data(), length, 0);
            // In this mode Transform zeroes the sample and returns S_FALSE. It is switched off
            // straight after the call, or the audio of the next length would be wiped too.
            filter->SetTail(true);
            REQUIRE(filter->Transform(&tail) == S_FALSE);
            filter->SetTail(false);
            CHECK(tail.GetActualDataLength() == length / align * align);
            bool zero = true;
            // Includes a partial frame that the actual length leaves out: of 7 bytes, 4 are
            // reported but 7 are zeroed.
            for (size_t i = 0; i < buf.size(); ++i) zero = zero && buf.data()[i] == 0;
            CHECK(zero);
        }
        double l = -1, r = -1;
        CHECK(filter->GetLevels(&l, &r) == S_OK);
        CHECK(std::isfinite(l));
        CHECK(std::isfinite(r));
    }
    filter->StopStreaming();
    filter->Destroy();
}

// Two filters are compared: one gets the overstated sample, the other the same bytes with their
// true length, and their level entries must match byte for byte.
TEST_CASE("a sample that claims more data than its buffer holds is metered and passed on within GetSize only") {
    DeleteUserDefault();
    struct Format {
        WORD tag, channels;
    };
    const Format formats[] = {{WAVE_FORMAT_PCM, 2}, {WAVE_FORMAT_IEEE_FLOAT, 1}};
    struct Row {
        LONG size, actual;
        bool refused;  // a sample that cannot be cut to its buffer is not delivered
    };
    // Where the frame is 4 bytes, 4098 held bytes are passed on as 4096. 0x7FFFFFFF is the largest
    // LONG, so adding to it would overflow. A size of 0 still delivers an empty sample, while a
    // negative one is refused.
    const Row rows[] = {{4096, 8192, false}, {4096, 4097, false},      {4098, 8192, false},
                        {4096, 0x7FFFFFFF, false}, {0, 4096, false}, {-4096, 8192, true}};
    for (const Format& f : formats) {
        CAPTURE(f.tag);
        for (const Row& row : rows) {
            CAPTURE(row.size);
            CAPTURE(row.actual);
            // New filters for each row, so Newest can only show this row's sample and must be null
            // after a refusal.
            ProbePlugIn* filter = ProbePlugIn::Create();
            ProbePlugIn* reference = ProbePlugIn::Create();
            ScriptedOutputPin* out = filter->Output();
            filter->Start(f.tag, f.channels, 44100);
            reference->Start(f.tag, f.channels, 44100);
            const LONG held = row.size > 0 ? row.size : 0;
            GuardedBuffer buf{size_t(held)};
            FillFloats(buf.as<float>(), buf.size() / 4);
            std::vector<BYTE> before(buf.data(), buf.data() + buf.size());

            GuardSample hostile(buf.data(), row.size, row.actual);
            // Receive instead of Transform, so that delivery to the output pin is covered too.
            const HRESULT hr = filter->Receive(&hostile);
            const LONG align = filter->BlockAlign();
            CHECK(std::memcmp(before.data(), buf.data(), buf.size()) == 0);
            if (row.refused) {
                CHECK(hr == VFW_E_BUFFER_OVERFLOW);
                CHECK(out->delivered == 0);
                CHECK(filter->Newest() == nullptr);  // nor metered
            } else {
                CHECK(hr == S_OK);
                CHECK(out->delivered == 1);
                CHECK(out->lastLength == held / align * align);
                // Metered as the same buffer with its true length.
                GuardSample honest(buf.data(), held, held);
                REQUIRE(reference->Transform(&honest) == S_OK);
                const LevelSnapshotBlock* got = filter->Newest();
                const LevelSnapshotBlock* want = reference->Newest();
                REQUIRE(got != nullptr);
                REQUIRE(want != nullptr);
                CHECK(got->entryCount == want->entryCount);
                CHECK(std::memcmp(got->entries, want->entries, sizeof(got->entries[0]) * size_t(want->entryCount)) == 0);
            }
            filter->StopStreaming();
            reference->StopStreaming();
            filter->Destroy();
            reference->Destroy();
        }
    }
}

TEST_CASE_FIXTURE(MtaDll, "the host's Process and GetTail buffers of every frame count, 1 to 8 channels, end at a guard page") {
    {
        VelnorObject velnor(dll, IID_ISfAudioTransformFloat);
        auto& host = velnor.host;
        auto& prop = velnor.prop;
        for (int channels : {1, 2, 4, 8}) {
            CAPTURE(channels);
            REQUIRE(host->StartProcessing(channels, 48000) == S_OK);
            std::vector<int> counts;
            for (int n = 0; n <= 200; ++n) counts.push_back(n);
            for (int n : {799, 800, 801, 4800, 48000}) counts.push_back(n);
            for (int frames : counts) {
                CAPTURE(frames);
                // The cast comes first so that the product is computed in size_t. The largest case
                // is 48000 * 8 * 4 = 1536000 bytes.
                GuardedBuffer buf(size_t(frames) * channels * sizeof(float));
                FillFloats(buf.as<float>(), size_t(frames) * channels);
                std::vector<BYTE> before(buf.data(), buf.data() + buf.size());
                CHECK(host->Process(buf.as<float>(), frames, 0) == S_OK);
                int tailFrames = frames;
                CHECK(host->GetTail(buf.as<float>(), &tailFrames) == S_FALSE);
                CHECK(tailFrames == frames);
                // Runs after both calls, so it covers GetTail as well: unlike the filter's tail
                // sample, this buffer must not be zeroed.
                CHECK(std::memcmp(before.data(), buf.data(), buf.size()) == 0);
            }
            double l = -1, r = -1;
            CHECK(prop->GetLevels(&l, &r) == S_OK);
            CHECK(std::isfinite(l));
            CHECK(std::isfinite(r));
            CHECK(host->StopProcessing() == S_OK);
        }
    }
}

TEST_CASE_FIXTURE(MtaDll, "small out-parameters are written within their size: the format's 18 bytes, preset names, scalars") {
    {
        VelnorObject velnor(dll, IID_ISfAudioTransformFloat);
        auto& host = velnor.host;
        auto& prop = velnor.prop;
        auto& presets = velnor.presets;
        auto& persist = velnor.persist;
        REQUIRE(host->StartProcessing(2, 44100) == S_OK);

        {
            // WAVEFORMATEX is packed to 18 bytes, with cbSize in the last two, right before the
            // guard page. Writing a size rounded up to 20 would fault.
            GuardedBuffer fmt(18);
            REQUIRE(prop->GetInputFormat(fmt.as<WAVEFORMATEX>()) == S_OK);
            const WAVEFORMATEX* w = fmt.as<WAVEFORMATEX>();
            CHECK(w->wFormatTag == WAVE_FORMAT_IEEE_FLOAT);
            CHECK(w->nChannels == 2);
            CHECK(w->nBlockAlign == 8);
            CHECK(w->cbSize == 0);
        }
        // Names into buffers of exactly cchName characters: too short ones
        // are refused without a character written past them.
        for (LONG cch = 0; cch <= 12; ++cch) {
            CAPTURE(cch);
            GuardedBuffer name(size_t(cch) * sizeof(WCHAR));
            const HRESULT hr = presets->GetPresetName(0, name.as<WCHAR>(), cch);
            // The name has 9 characters, so 10 are needed with the terminator. Shorter buffers get
            // an error and, if they hold at least one character, an empty string.
            if (cch >= 10) {
                CHECK(hr == S_OK);
                CHECK(std::wcscmp(name.as<WCHAR>(), L"(Default)") == 0);
            } else {
                CHECK(FAILED(hr));
                if (cch > 0) CHECK(name.as<WCHAR>()[0] == L'\0');
            }
        }
        {
            // One guarded buffer for each output, so each write ends at its own inaccessible page.
            GuardedBuffer d(sizeof(double)), l(sizeof(double)), r(sizeof(double)), p(sizeof(MeterParams));
            GuardedBuffer count(sizeof(LONG)), clsid(sizeof(CLSID)), size(sizeof(ULARGE_INTEGER));
            CHECK(prop->GetAdjust(d.as<double>()) == S_OK);
            CHECK(prop->GetLevels(l.as<double>(), r.as<double>()) == S_OK);
            CHECK(prop->GetParams(p.as<MeterParams>()) == S_OK);
            CHECK(presets->GetPresetCount(count.as<LONG>()) == S_OK);
            CHECK(*count.as<LONG>() == 1);
            CHECK(persist->GetClassID(clsid.as<CLSID>()) == S_OK);
            CHECK(IsEqualCLSID(*clsid.as<CLSID>(), CLSID_Velnor));
            CHECK(persist->GetSizeMax(size.as<ULARGE_INTEGER>()) == S_OK);
            CHECK(size.as<ULARGE_INTEGER>()->QuadPart == 28);
        }
        {
            GuardedBuffer tailCount(sizeof(int));
            *tailCount.as<int>() = 0;
            // A null buffer is accepted here because 0 frames are asked for.
            CHECK(host->GetTail(nullptr, tailCount.as<int>()) == S_FALSE);
        }
        host->StopProcessing();
    }
}

TEST_CASE("stream records are decoded within their 28 bytes, and the header within 20") {
    const RecordGuid iid = {0x16a6c30b, 0x231f, 0x4e5d, {0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce}};
    GuardedBuffer record(kStreamRecordSize);
    // Encoding straight into the guarded buffer checks the writer as well as the reader. -7.5 is
    // exact in binary, as is 3.25 below.
    EncodeStreamRecord(iid, -7.5, record.data());
    double value = 0;
    CHECK(DecodeStreamRecord(record.data(), iid, &value));
    CHECK(value == -7.5);
    GuardedBuffer header(kStreamHeaderSize);
    // Only the header is copied, so a check that went on to look at the adjustment behind it would
    // fault.
    std::memcpy(header.data(), record.data(), kStreamHeaderSize);
    CHECK(StreamHeaderMatches(header.data(), iid));
    GuardedBuffer image(kParamsImageSize);
    EncodeParamsImage(3.25, image.data());
    CHECK(DecodeParamsImage(image.data()) == 3.25);
}
