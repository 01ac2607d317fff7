/*
 * Runs velnor-host.exe as a child process for tests, and makes the WAV files such runs can take as
 * input. RunHost sends the child's output to scratch files and reads them back as strings, which
 * ParseReadout turns into one record per meter line. The WAV writers share one header builder and
 * differ in payload: WriteToneFile computes metered sines, WriteRawWav fills in a fixed byte
 * pattern under any format fields. The host program and velnor.dll must lie in the directory of
 * the running test executable.
 */
#include "host_run_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "meter_reading.h"
#include "programme.h"
#include "wav_file.h"

namespace host_test {

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. The share mode
// admits a file that another handle still has open for writing.
std::string ReadWhole(const std::wstring& path) {
    std::string s;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return s;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) s.append(buf, got);
    CloseHandle(h);
    return s;
}

// An empty argument becomes a pair of quotes; unquoted it would vanish from the command line and
// shift the arguments after it.
std::wstring Quote(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    for (wchar_t c : a) {
        if (c == L'"') q += L'\\';
        q += c;
    }
    return q + L"\"";
}

// Replaces an existing file, and counts a short write as failure.
bool WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
    CloseHandle(h);
    return ok;
}

void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Builds everything up to the first sample byte; the caller appends dataBytes bytes of payload
// itself. For 16-bit stereo at 44100 Hz, align is 2 * 16 / 8 = 4 and the byte rate 176400.
std::vector<uint8_t> Header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t dataBytes) {
    std::vector<uint8_t> fmt;
    const uint16_t align = uint16_t(channels * bits / 8);
    const bool ext = tag == 0xFFFE;
    Put16(fmt, tag);
    Put16(fmt, channels);
    Put32(fmt, rate);
    Put32(fmt, rate * align);
    Put16(fmt, align);
    Put16(fmt, bits);
    if (ext) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of subtype GUID
        // make 22, so the fmt chunk grows from 16 to 40 bytes.
        Put16(fmt, 22);
        Put16(fmt, bits);
        // Speaker mask: 3 is front left plus front right, 4 is front centre, used for every
        // channel count but 2.
        Put32(fmt, channels == 2 ? 3 : 4);
        // KSDATAFORMAT_SUBTYPE_PCM
        const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), pcm, pcm + 16);
    }
    std::vector<uint8_t> h = {'R', 'I', 'F', 'F'};
    // Counts what follows this field: "WAVE", two 8-byte chunk headers, the fmt body and the data.
    // With a 16-byte fmt that is 36 + dataBytes.
    Put32(h, uint32_t(4 + 8 + fmt.size() + 8 + dataBytes));
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(h, uint32_t(fmt.size()));
    h.insert(h.end(), fmt.begin(), fmt.end());
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    Put32(h, dataBytes);
    return h;
}

}  // namespace

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 128 ? char(c) : '?';
    return s;
}

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/"));
}

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same directory, since one that already exists is simply reused.
std::wstring ScratchDir(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    wchar_t dir[MAX_PATH + 80];
    swprintf(dir, sizeof dir / sizeof dir[0], L"%lsvelnor-host-test-%ls-%lu", tmp, name, GetCurrentProcessId());
    CreateDirectoryW(dir, nullptr);
    return dir;
}

// If the process cannot be started, exitCode, seconds and timedOut keep their HostRun defaults and
// both texts come back empty. poll runs after each 50 ms wait that finds the child still alive, so
// a quick child may never be polled.
HostRun RunHost(const std::vector<std::wstring>& args, DWORD timeoutMs, const std::function<void(HANDLE)>& poll) {
    static int serial = 0;
    HostRun run;
    const std::wstring dir = ScratchDir(L"run");
    const std::wstring outPath = dir + L"\\out" + std::to_wstring(++serial) + L".txt";
    const std::wstring errPath = dir + L"\\err" + std::to_wstring(serial) + L".txt";
    // The handles must be inheritable, and CreateProcessW must be told to inherit, or the child
    // could not write to them.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring cmd = Quote(BinDir() + L"\\velnor-host.exe");
    for (const auto& a : args) cmd += L" " + Quote(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    // CreateProcessW may modify the command line in place, hence the writable buffer.
    if (CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        DWORD waited = 0;
        for (;;) {
            if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
            // Counts waiting time in steps of 50, not time spent in poll: a timeout of 120 ends
            // the child at 150.
            waited += 50;
            if (poll) poll(pi.hProcess);
            if (waited >= timeoutMs) {
                run.timedOut = true;
                TerminateProcess(pi.hProcess, 99);
                // Termination is asynchronous; without this wait the exit code could still read as
                // STILL_ACTIVE and the child could still hold its output files.
                WaitForSingleObject(pi.hProcess, 5000);
                break;
            }
        }
        QueryPerformanceCounter(&t1);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        run.seconds = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
    }
    // Our own handles must go first: they were opened without delete sharing, so the DeleteFileW
    // calls below would fail.
    CloseHandle(out);
    CloseHandle(err);
    run.out = ReadWhole(outPath);
    run.err = ReadWhole(errPath);
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return run;
}

bool WriteToneFile(const std::wstring& path, const std::vector<Tone>& parts, Encoding enc, uint32_t rate) {
    std::vector<float> samples;
    // Runs on across the parts, so the 1 kHz sine keeps its phase where the level changes and no
    // jump in phase adds a click.
    size_t frame = 0;
    for (const Tone& p : parts) {
        const size_t n = size_t(std::llround(p.seconds * rate));
        // Levels of -100 dB or below are written as exact digital silence.
        const double al = p.dbLeft <= -100 ? 0.0 : velnor_host::SineAmplitudeForReading(p.dbLeft);
        const double ar = p.dbRight <= -100 ? 0.0 : velnor_host::SineAmplitudeForReading(p.dbRight);
        for (size_t i = 0; i < n; ++i, ++frame) {
            const double ph = 2.0 * 3.14159265358979 * 1000.0 * double(frame) / rate;
            samples.push_back(float(al * std::sin(ph)));
            samples.push_back(float(ar * std::sin(ph)));
        }
    }
    std::vector<uint8_t> bytes;
    if (enc == Encoding::Float32) {
        const uint32_t dataBytes = uint32_t(samples.size() * 4);
        bytes = Header(3, 2, rate, 32, dataBytes);
        const size_t at = bytes.size();
        bytes.resize(at + dataBytes);
        std::memcpy(bytes.data() + at, samples.data(), dataBytes);
    } else {
        std::vector<int16_t> pcm(samples.size());
        velnor_host::FloatToPcm16(samples.data(), samples.size(), pcm.data());
        const uint32_t dataBytes = uint32_t(pcm.size() * 2);
        bytes = Header(enc == Encoding::Pcm16 ? 1 : 0xFFFE, 2, rate, 16, dataBytes);
        const size_t at = bytes.size();
        bytes.resize(at + dataBytes);
        std::memcpy(bytes.data() + at, pcm.data(), dataBytes);
    }
    return WriteBytes(path, bytes);
}

bool WriteRawWav(const std::wstring& path, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 uint32_t dataBytes) {
    std::vector<uint8_t> bytes = Header(tag, channels, rate, bits, dataBytes);
    // The bytes run 0, 7, 14 and so on modulo 256, whatever the sample format, so the content is
    // repeatable.
    for (uint32_t i = 0; i < dataBytes; ++i) bytes.push_back(uint8_t(i * 7));
    return WriteBytes(path, bytes);
}

namespace {

// " -12.3 dB" or "rest": the reading, and whether it is rest.
bool ParseReading(std::istringstream& in, double* db, bool* rest) {
    std::string word;
    if (!(in >> word)) return false;
    *rest = word == "rest";
    if (*rest) {
        *db = velnor_host::kRestReadingDb;
        return true;
    }
    char* end = nullptr;
    *db = std::strtod(word.c_str(), &end);
    // The number must fill its whole word and be followed by the unit; "rest" above carries none.
    return end != word.c_str() && *end == '\0' && (in >> word) && word == "dB";
}

// Takes a line such as "t=1.5 s L -12.3 dB R rest needles 10 20 deg". On failure, r may be partly
// filled.
bool ParseReadoutLine(const std::string& line, ReadoutLine* r) {
    if (std::sscanf(line.c_str(), " t=%lf s", &r->t) != 1) return false;
    std::istringstream in(line.substr(line.find(" s") + 2));
    std::string word;
    if (!(in >> word) || word != "L" || !ParseReading(in, &r->dbLeft, &r->restLeft)) return false;
    if (!(in >> word) || word != "R" || !ParseReading(in, &r->dbRight, &r->restRight)) return false;
    return (in >> word) && word == "needles" && (in >> r->degLeft >> r->degRight >> word) && word == "deg";
}

}  // namespace

// Lines of any other shape are skipped, so other output may stand between the readouts, whose
// order is kept.
std::vector<ReadoutLine> ParseReadout(const std::string& out) {
    std::vector<ReadoutLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ReadoutLine r{};
        if (ParseReadoutLine(line, &r)) lines.push_back(r);
    }
    return lines;
}

HRESULT RegisterVelnor() {
    const std::wstring dll = BinDir() + L"\\velnor.dll";
    HMODULE m = LoadLibraryW(dll.c_str());
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    using Fn = HRESULT(STDAPICALLTYPE*)();
    auto reg = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
    const HRESULT hr = reg ? reg() : E_NOINTERFACE;
    // The module must stay loaded until reg has returned, as its code lies inside it.
    FreeLibrary(m);
    return hr;
}

}  // namespace host_test
