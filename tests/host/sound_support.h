// What a sound device received: the graph File Source -> WAVE Parser ->
// Velnor -> DirectSound Renderer playing into a private null sink, and the
// sink's monitor, which the test's runner records into a file for the whole
// run (VELNOR_TEST_MONITOR, raw 16-bit stereo at 44.1 kHz).
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>
#include <string>
#include <vector>

#include <velnor/velnor.h>

#include "com_support.h"

namespace sound_test {

using velnor_test::ComPtr;

constexpr uint32_t kRate = 44100;

// The monitor's recording as it grows; frames count from the start of the
// recording, before this program started.
class MonitorRecording {
public:
    // False when the runner records nothing (then there is no sink either);
    // returns once the recorder has begun to write.
    bool Open();
    ~MonitorRecording();
    int64_t Frames() const;
    // Interleaved stereo frames [from, to), as far as the file reaches.
    std::vector<int16_t> Read(int64_t from, int64_t to) const;
    // Waits until the recording has grown `seconds` past what it holds now.
    void WaitFor(double seconds) const;

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

struct SoundGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IMediaEvent> events;
    ComPtr<IBaseFilter> velnor;
    ComPtr<ISfPlugInProp> prop;

    // Builds the graph for the file and pauses it; REQUIREs each step.
    void Build(const std::wstring& wav);
    void Seek(double seconds);
    ~SoundGraph();
};

// A 16-bit stereo WAV file at kRate in the temp folder.
std::wstring WriteStereoWav(const wchar_t* name, const std::vector<int16_t>& frames);

// The first frame at or after `from` where either channel's magnitude exceeds
// `threshold`; -1 if none.
int64_t FirstAbove(const std::vector<int16_t>& pcm, int64_t from, int threshold);
// RMS of one channel over frames [from, to), in dB full scale (-200: silence).
double RmsDb(const std::vector<int16_t>& pcm, int64_t from, int64_t to, int channel);
// The median of its RMS over 50 ms windows: a level that a dropout of a few
// windows does not move.
double MedianRmsDb(const std::vector<int16_t>& pcm, int64_t from, int64_t to, int channel);

// The engine's own envelope of a recording: its 60 Hz snapshots per channel
// (linear, without the adjustment gain), as the meter would show them.
struct Envelope {
    std::vector<float> left, right;  // one entry per 1/60 s from the first frame
};
Envelope EnvelopeOf(const std::vector<int16_t>& pcm);

}  // namespace sound_test
