// Helpers for the filter's graph tests: a recorder behind the Sample Grabber,
// and a reference engine object that meters the same buffers for comparison.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <mmreg.h>
#include <qedit.h>

#include <doctest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <velnor/velnor.h>

#include "audio_transform.h"
#include "com_support.h"
#include "filter_graph.h"
#include "user_default.h"
#include "wav_writer.h"
#include "wave_format_ex.h"

namespace velnor_test {

// What the Sample Grabber saw: every sample's bytes, in order.
class SampleRecorder : public GrabberCallback {
public:
    STDMETHODIMP SampleCB(double, IMediaSample* s) override {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        LONG n = s->GetActualDataLength();
        REFERENCE_TIME start = -1, stop = -1;
        const bool timed = s->GetTime(&start, &stop) == S_OK;
        EnterCriticalSection(&m_cs);
        samples.emplace_back(p, p + n);
        discontinuity.push_back(s->IsDiscontinuity() == S_OK);
        times.push_back({timed ? start : -1, timed ? stop : -1});
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }

    SampleRecorder() { InitializeCriticalSection(&m_cs); }
    ~SampleRecorder() { DeleteCriticalSection(&m_cs); }
    void Clear() {
        samples.clear();
        discontinuity.clear();
        times.clear();
    }
    std::vector<std::vector<uint8_t>> samples;
    std::vector<bool> discontinuity;
    // Each sample's start and stop, -1 when it carried none.
    std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;

private:
    CRITICAL_SECTION m_cs;
};

// An engine object of our own with a clock the test sets: metering the same
// buffers as the filter, it gives the levels the filter must report.
class ReferenceTransform : public CAudioTransform {
public:
    ReferenceTransform() : CAudioTransform(nullptr, &m_hr) {}
    ~ReferenceTransform() override { FreeSnapshotBlocks(); }
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    LONGLONG ReadCounter() override { return m_now; }

    void Start(WORD tag, WORD channels, DWORD rate) {
        m_wfx = MakeWaveFormat(tag, channels, rate);
        DesignFilter(&m_wfx);
    }
    void Meter(ProcessMode mode, const std::vector<uint8_t>& bytes) {
        int frames = int(bytes.size() / m_wfx.nBlockAlign);
        if (m_wfx.wFormatTag == WAVE_FORMAT_PCM)
            ProcessPcm16(mode, reinterpret_cast<const short*>(bytes.data()), &frames);
        else
            ProcessFloat32(mode, reinterpret_cast<const float*>(bytes.data()), &frames);
    }
    // The levels once the readout has reached the last snapshot. The clock
    // goes back, so blocks metered after this are stamped as before.
    void FinalLevels(double* l, double* r) {
        const LONGLONG now = m_now;
        m_now = 0x7fffffffffffLL;
        GetLevels(l, r);
        m_now = now;
    }
    LONGLONG m_now = 1;
    WAVEFORMATEX m_wfx = {};
    HRESULT m_hr = S_OK;
};

// A float tone of 440 Hz, channel c at 0.3 + 0.2 c of full scale.
inline std::vector<uint8_t> MakeFloatTone(int channels, int rate, int frames) {
    std::vector<uint8_t> bytes(size_t(frames) * channels * 4);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            const float v = float((0.3 + 0.2 * c) * std::sin(2 * 3.14159265358979 * 440.0 * i / rate));
            std::memcpy(&bytes[(size_t(i) * channels + c) * 4], &v, 4);
        }
    return bytes;
}

struct Levels {
    double left, right;
};

// The levels a form that adds no tail must show once its readout has passed
// the oldest block (`settleMs` after the last buffer): these buffers, the
// first after a break, through a reference engine set to `adjust` dB. Returns
// the reference's levels.
inline Levels CheckStreamLevels(ISfPlugInProp* prop, const std::vector<std::vector<uint8_t>>& buffers, WORD tag,
                                WORD channels, DWORD rate, DWORD settleMs, double adjust = 0.0) {
    ReferenceTransform ref;
    ref.Start(tag, channels, rate);
    const MeterParams params = {adjust};
    ref.SetParams(&params);
    for (size_t i = 0; i < buffers.size(); i++) ref.Meter(i == 0 ? Discontinuity : Continuous, buffers[i]);
    Levels want = {-1, -1};
    ref.FinalLevels(&want.left, &want.right);
    Sleep(settleMs);
    double l = -1, r = -1;
    REQUIRE(prop->GetLevels(&l, &r) == S_OK);
    CHECK(l == want.left);
    CHECK(r == want.right);
    CHECK(want.left > 0.01);
    return want;
}

// The sample formats every form meters, one row each.
struct StreamFormat {
    WORD tag, channels, bits;
};
inline constexpr StreamFormat kStreamFormats[] = {{WAVE_FORMAT_PCM, 2, 16},
                                                  {WAVE_FORMAT_PCM, 1, 16},
                                                  {WAVE_FORMAT_IEEE_FLOAT, 2, 32},
                                                  {WAVE_FORMAT_IEEE_FLOAT, 1, 32}};

// Five buffers of 0.2 s of test audio in the format through a form:
// `pass(b, bytes)` hands buffer b to the form and returns the bytes that came
// out, which must be the bytes that went in. Returns the buffers, in order.
template <class Pass>
std::vector<std::vector<uint8_t>> PassTestAudio(const StreamFormat& f, int rate, Pass pass) {
    std::vector<std::vector<uint8_t>> sent;
    for (int b = 0; b < 5; b++) {
        const int frames = rate / 5;
        auto data = f.tag == WAVE_FORMAT_PCM ? MakePcm16(f.channels, rate, frames)
                                             : MakeFloatTone(f.channels, rate, frames);
        CHECK(pass(b, data) == data);
        sent.push_back(std::move(data));
    }
    return sent;
}

}  // namespace velnor_test
