#include "programme.h"

#include <cmath>
#include <cstdio>

#include "meter_reading.h"

namespace velnor_host {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOff = -1000.0; // a silent channel in the table below

enum class Kind { Silence, Tone, Music };

struct Part {
    Kind kind;
    double duration;  // seconds
    double toneSeconds;  // how long the tone sounds; the rest of the part is silent
    double freqL, dbL, freqR, dbR;  // a tone's frequency and meter reading per channel
    const char* legend;
};

// The sequence. Tone levels are given as the meter readings they produce;
// what the needles do is worked out from the engine's step response below.
const Part kParts[] = {
    {Kind::Silence, 1.0, 0, 0, kOff, 0, kOff, "silence: both needles rest at the left stop"},
    {Kind::Tone, 1.5, 1.0, 1000, -10, 1000, -10, "1 kHz burst at -10 VU"},
    {Kind::Tone, 1.5, 1.0, 1000, -5, 1000, -5, "1 kHz burst at -5 VU"},
    {Kind::Tone, 1.5, 1.0, 1000, 0, 1000, 0, "1 kHz burst at 0 VU"},
    {Kind::Tone, 1.5, 1.0, 1000, 3, 1000, 3, "1 kHz burst at +3 VU: into the red"},
    {Kind::Tone, 1.0, 1.0, 1000, -10, 1000, -10, "steady 1 kHz at -10 VU ..."},
    {Kind::Tone, 1.5, 1.5, 1000, 0, 1000, 0, "... steps up to 0 VU"},
    {Kind::Silence, 1.5, 0, 0, kOff, 0, kOff, "silence"},
    {Kind::Tone, 2.5, 2.5, 440, -3, 660, -12, "left 440 Hz at -3 VU, right 660 Hz at -12 VU (compressed end of the scale)"},
    {Kind::Tone, 1.2, 1.2, 1000, 0, 0, kOff, "left channel only at 0 VU, right at rest"},
    {Kind::Tone, 1.2, 1.2, 0, kOff, 1000, 0, "right channel only at 0 VU, left at rest"},
    {Kind::Music, 4.0, 4.0, 0, 0, 0, 0, "something music-like: plucked notes, the needles dance and lag the attacks"},
    {Kind::Silence, 1.0, 0, 0, kOff, 0, kOff, "silence: rest again"},
};

double ToneSample(double t, double freq, double db) {
    if (db <= kOff) return 0.0;
    return SineAmplitudeForReading(db) * std::sin(2.0 * kPi * freq * t);
}

// A plucked string: a few harmonics under an exponential decay.
double Pluck(double t, double freq, double peak) {
    if (t < 0.0) return 0.0;
    const double env = std::exp(-t / 0.35) * (t < 0.004 ? t / 0.004 : 1.0);
    double s = 0.0;
    const double weights[] = {1.0, 0.5, 0.3, 0.15};
    for (int h = 0; h < 4; ++h) s += weights[h] * std::sin(2.0 * kPi * freq * (h + 1) * t);
    return peak * env * s / 1.95;
}

// Left carries a melody, right a bass line and a softer echo of the melody.
void MusicSample(double t, double* left, double* right) {
    static const double melody[] = {523.25, 659.25, 783.99, 659.25, 587.33, 698.46, 880.0, 698.46,
                                    523.25, 659.25, 783.99, 1046.5, 987.77, 783.99, 659.25, 587.33};
    static const double bass[] = {130.81, 174.61, 130.81, 196.0};
    const double beat = 0.25;
    double l = 0.0, r = 0.0;
    const int n = int(t / beat);
    for (int k = n - 3; k <= n; ++k) {
        if (k < 0) continue;
        const double tk = t - k * beat;
        const double accent = (k % 4 == 0) ? 0.95 : 0.6;
        l += Pluck(tk, melody[k % 16], accent);
        r += 0.35 * Pluck(tk - 0.125, melody[k % 16], accent);
        if (k % 4 == 0) r += Pluck(tk, bass[(k / 4) % 4], 0.8);
    }
    *left = l * 0.8;
    *right = r * 0.8;
}

struct Built {
    std::vector<ProgrammeSegment> segments;
    std::vector<std::string> watch;  // what the needles do, per segment
    double seconds = 0.0;
};

// A reading's settled window is where it stays within this of its target.
constexpr double kSteadyDb = 0.1;

double LevelOf(double db) { return db <= kOff ? 0.0 : LevelForReading(db); }

// The rectified level of one channel as steps. Music is not a step; for the
// fall after it, it counts as a tone at 0 VU, louder than its plucks read.
std::vector<LevelStep> ChannelSteps(int channel) {
    std::vector<LevelStep> steps;
    double t = 0.0;
    for (const Part& p : kParts) {
        const double db = channel == 0 ? p.dbL : p.dbR;
        if (p.kind == Kind::Tone) {
            steps.push_back({t, LevelOf(db)});
            if (p.toneSeconds < p.duration) steps.push_back({t + p.toneSeconds, 0.0});
        } else {
            steps.push_back({t, p.kind == Kind::Music ? LevelOf(0.0) : 0.0});
        }
        t += p.duration;
    }
    return steps;
}

// The needles' reading of channel `c` at stream time t (readout's clock).
struct Needles {
    const MeterTiming& timing;
    std::vector<LevelStep> steps[2];
    MeterReading At(int c, double t) const {
        return ReadMeter(PredictedLevel(timing, steps[c], t - timing.ReadoutDelay()));
    }
    bool Near(int c, double t, double db) const {
        const MeterReading r = At(c, t);
        return db <= kRestReadingDb ? r.rest : !r.rest && std::fabs(r.db - db) <= kSteadyDb;
    }
};

constexpr double kGrid = 0.001;  // s, the scan step

// The first time from which both channels stay at their targets until `to`,
// or `to` if they never settle.
double SettledFrom(const Needles& n, double from, double to, double dbL, double dbR) {
    double settled = to;
    for (long k = std::lround((to - from) / kGrid); k >= 0; --k) {
        const double t = from + k * kGrid;
        if (!n.Near(0, t, dbL) || !n.Near(1, t, dbR)) break;
        settled = t;
    }
    return settled;
}

std::string Words(const char* fmt, double a, double b = 0.0, double c = 0.0) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, a, b, c);
    return line;
}

// What to watch in one segment, on the readout's clock.
std::string Watch(const Needles& n, const Part& p, const Part* prev, const ProgrammeSegment& s) {
    if (p.kind == Kind::Music) return "";
    const double end = s.start + s.duration;
    if (p.kind == Kind::Silence) {
        if (!prev || prev->kind == Kind::Silence) return "";
        return Words(": back at rest at %.2f s", s.steadyFrom);
    }
    if (s.steadyTo <= s.steadyFrom) return "";
    const bool stepUp = prev && prev->kind == Kind::Tone && prev->toneSeconds == prev->duration &&
                        prev->dbL > kOff && p.dbL > prev->dbL && p.dbR == p.dbL && prev->dbR == prev->dbL;
    if (stepUp) {
        // A step between two tones: how fast, how far past the new reading.
        double peak = -1e9, peakAt = s.start, reached = end;
        for (double t = s.start; t < end; t += kGrid) {
            const MeterReading r = n.At(0, t);
            if (r.db > peak) peak = r.db, peakAt = t;
            if (reached == end && r.db >= p.dbL - kSteadyDb) reached = t;
        }
        return Words(": the needles rise in %.2f s and overshoot by %.1f dB (at %.2f s)",
                     reached - s.start - n.timing.ReadoutDelay(), peak - p.dbL, peakAt);
    }
    (void)end;
    return Words(": needles steady from %.2f s", s.steadyFrom);
}

const Built& Build() {
    static const Built built = [] {
        Built b;
        const MeterTiming& timing = ProgrammeTiming();
        Needles n{timing, {ChannelSteps(0), ChannelSteps(1)}};
        double t = 0.0;
        const Part* prev = nullptr;
        for (const Part& p : kParts) {
            ProgrammeSegment s{t, p.duration, p.legend, t, t, kRestReadingDb, kRestReadingDb};
            if (p.kind == Kind::Music) {
                s.steadyLeftDb = s.steadyRightDb = NAN;  // nothing steady
            } else {
                const double to = t + (p.kind == Kind::Tone ? p.toneSeconds : p.duration);
                if (p.kind == Kind::Tone) {
                    s.steadyLeftDb = p.dbL <= kOff ? kRestReadingDb : p.dbL;
                    s.steadyRightDb = p.dbR <= kOff ? kRestReadingDb : p.dbR;
                }
                s.steadyFrom = SettledFrom(n, t, to, s.steadyLeftDb, s.steadyRightDb);
                s.steadyTo = to;
                if (s.steadyTo <= s.steadyFrom) s.steadyFrom = s.steadyTo = t;
            }
            b.watch.push_back(Watch(n, p, prev, s));
            b.segments.push_back(s);
            t += p.duration;
            prev = &p;
        }
        b.seconds = t;
        return b;
    }();
    return built;
}

int16_t ToPcm16(double x) {
    const double s = std::nearbyint(x * 32767.0);
    return int16_t(s > 32767.0 ? 32767 : s < -32767.0 ? -32767 : s);
}

}  // namespace

double SineAmplitudeForReading(double db) {
    // The smoothed rectified sine is 2/pi of its peak.
    return LevelForReading(db) * kPi / 2.0;
}

const std::vector<ProgrammeSegment>& DefaultProgramme() { return Build().segments; }

double ProgrammeSeconds() { return Build().seconds; }

std::vector<int16_t> RenderProgramme(uint32_t rate) {
    const auto& segs = DefaultProgramme();
    std::vector<int16_t> out;
    out.reserve(size_t(ProgrammeSeconds() * rate + 2) * 2);
    size_t i = 0;
    for (const Part& p : kParts) {
        const ProgrammeSegment& s = segs[i++];
        // Frame ranges from rounded absolute times, so the parts tile without gaps.
        const size_t first = size_t(std::llround(s.start * rate));
        const size_t end = size_t(std::llround((s.start + s.duration) * rate));
        const size_t toneEnd = size_t(std::llround((s.start + p.toneSeconds) * rate));
        for (size_t f = first; f < end; ++f) {
            const double t = double(f) / rate;  // absolute time keeps a tone's phase across parts
            double l = 0.0, r = 0.0;
            if (p.kind == Kind::Tone && f < toneEnd) {
                l = ToneSample(t, p.freqL, p.dbL);
                r = ToneSample(t, p.freqR, p.dbR);
            } else if (p.kind == Kind::Music) {
                MusicSample(t - s.start, &l, &r);
            }
            out.push_back(ToPcm16(l));
            out.push_back(ToPcm16(r));
        }
    }
    return out;
}

const MeterTiming& ProgrammeTiming() {
    static const MeterTiming timing(kProgrammeRate, PlayerBufferSeconds(kProgrammeRate));
    return timing;
}

std::string ProgrammeLegend() {
    const MeterTiming& timing = ProgrammeTiming();
    char line[320];
    std::snprintf(line, sizeof line,
                  "Default programme (what to watch; times on the readout's clock, where the needles trail "
                  "the sound by %.2f s, one buffer):\n",
                  timing.ReadoutDelay());
    std::string text = line;
    const Built& b = Build();
    for (size_t i = 0; i < b.segments.size(); ++i) {
        const ProgrammeSegment& s = b.segments[i];
        std::snprintf(line, sizeof line, "  %5.1f s  %s%s\n", s.start, s.legend, b.watch[i].c_str());
        text += line;
    }
    std::snprintf(line, sizeof line, "  %5.1f s  end\n", ProgrammeSeconds());
    text += line;
    return text;
}

}  // namespace velnor_host
