// Runs velnor-host.exe as a child process, as a user would, and writes the WAV
// files it is given.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host_test {

struct HostRun {
    DWORD exitCode = 0xFFFFFFFF;
    bool timedOut = false;
    double seconds = 0.0;
    std::string out;
    std::string err;
};

// The folder of the test program: velnor-host.exe and velnor.dll sit there.
std::wstring BinDir();
// A fresh folder under the temp path for one test's files.
std::wstring ScratchDir(const wchar_t* name);
std::string Narrow(const std::wstring& w);

// Runs the host with the given arguments (quoted as needed). While it runs,
// `poll` is called about every 50 ms with the process handle.
HostRun RunHost(const std::vector<std::wstring>& args, DWORD timeoutMs = 120000,
                const std::function<void(HANDLE)>& poll = nullptr);

// One part of a test signal: a sine per channel at the meter reading given in
// dB (silence for -100 or below), for `seconds`.
struct Tone {
    double seconds;
    double dbLeft;
    double dbRight;
};

enum class Encoding { Pcm16, Float32, ExtensiblePcm16 };

bool WriteToneFile(const std::wstring& path, const std::vector<Tone>& parts, Encoding enc = Encoding::Pcm16,
                   uint32_t rate = 44100);
// Any header, with `dataBytes` bytes of a ramp as the samples.
bool WriteRawWav(const std::wstring& path, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 uint32_t dataBytes);

// One line of --readout; a needle at rest reads kRestReadingDb (-20) with its
// rest flag set, and only then.
struct ReadoutLine {
    double t, dbLeft, dbRight, degLeft, degRight;
    bool restLeft, restRight;
};
std::vector<ReadoutLine> ParseReadout(const std::string& out);

// Registers the velnor.dll next to the test program in this prefix, the way
// regsvr32 does it.
HRESULT RegisterVelnor();

// This tree's velnor.dll registered once for the whole test program, with COM
// up on the test thread.
struct Registered {
    Registered() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        hr = RegisterVelnor();
    }
    ~Registered() { CoUninitialize(); }
    HRESULT hr;
};
inline const Registered& Registration() {
    static Registered r;
    return r;
}

inline bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace host_test
