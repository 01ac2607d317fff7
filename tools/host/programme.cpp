#include "programme.h"

#include <cmath>
#include <cstdio>

namespace velnor_host {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRest = -20.0;  // the reading at which the needles rest
constexpr double kOff = -1000.0; // a silent channel in the table below

enum class Kind { Silence, Tone, Music };

struct Part {
    Kind kind;
    double duration;  // seconds
    double toneSeconds;  // how long the tone sounds; the rest of the part is silent
    double freqL, dbL, freqR, dbR;  // a tone's frequency and meter reading per channel
    const char* legend;
};

// The sequence. Tone levels are given as the meter readings they produce.
const Part kParts[] = {
    {Kind::Silence, 1.0, 0, 0, kOff, 0, kOff, "silence: both needles rest at the left stop"},
    {Kind::Tone, 1.5, 1.0, 1000, -10, 1000, -10, "1 kHz burst at -10 VU: needles rise to -10"},
    {Kind::Tone, 1.5, 1.0, 1000, -5, 1000, -5, "1 kHz burst at -5 VU"},
    {Kind::Tone, 1.5, 1.0, 1000, 0, 1000, 0, "1 kHz burst at 0 VU"},
    {Kind::Tone, 1.5, 1.0, 1000, 3, 1000, 3, "1 kHz burst at +3 VU: into the red"},
    {Kind::Tone, 1.0, 1.0, 1000, -10, 1000, -10, "steady 1 kHz at -10 VU ..."},
    {Kind::Tone, 1.5, 1.5, 1000, 0, 1000, 0,
     "... steps up to 0 VU: the needles rise in about 0.2 s and overshoot by about 1 dB"},
    {Kind::Silence, 1.5, 0, 0, kOff, 0, kOff, "silence: the needles fall back to rest in about 0.3 s"},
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
    double seconds = 0.0;
};

const Built& Build() {
    static const Built built = [] {
        Built b;
        double t = 0.0;
        for (const Part& p : kParts) {
            ProgrammeSegment s{t, p.duration, p.legend, 0, 0, kRest, kRest};
            if (p.kind == Kind::Silence) {
                // The fall to rest takes about 0.3 s.
                s.steadyFrom = t + 0.5;
                s.steadyTo = t + p.duration;
            } else if (p.kind == Kind::Tone) {
                // Within 1 % (0.1 dB) from about 0.42 s after a step.
                s.steadyFrom = t + 0.55;
                s.steadyTo = t + p.toneSeconds;
                s.steadyLeftDb = p.dbL <= kOff ? kRest : p.dbL;
                s.steadyRightDb = p.dbR <= kOff ? kRest : p.dbR;
            } else {
                s.steadyFrom = s.steadyTo = t;  // nothing steady
                s.steadyLeftDb = s.steadyRightDb = NAN;
            }
            if (s.steadyTo <= s.steadyFrom) s.steadyFrom = s.steadyTo = t;
            b.segments.push_back(s);
            t += p.duration;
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
    return std::pow(10.0, db / 20.0) / (2.0 * 1.2589 * 2.0 / kPi);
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

std::string ProgrammeLegend() {
    std::string text = "Default programme (what to watch):\n";
    char line[256];
    for (const ProgrammeSegment& s : DefaultProgramme()) {
        std::snprintf(line, sizeof line, "  %5.1f s  %s\n", s.start, s.legend);
        text += line;
    }
    std::snprintf(line, sizeof line, "  %5.1f s  end\n", ProgrammeSeconds());
    text += line;
    return text;
}

}  // namespace velnor_host
