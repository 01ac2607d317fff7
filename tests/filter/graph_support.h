// Helpers for the filter's tests: COM setup, generated WAV files, Wine's
// graph components, a recorder behind the Sample Grabber, and a reference
// engine object that meters the same buffers for comparison.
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
#include <vector>

#include <velnor/velnor.h>

#include "audio_transform.h"

namespace velnor_test {

// Wine's components, by the CLSIDs they are registered under.
inline constexpr GUID kClsidWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
inline constexpr GUID kClsidSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
inline constexpr GUID kClsidNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// Holds COM open for one scope. SUCCEEDED also accepts S_FALSE, which COM returns when the thread
// is already initialised and which still needs its own CoUninitialize. Declare it before any
// ComPtr in the same scope, so that those are destroyed, and release their objects, while COM is
// still up.
struct ComScope {
    ComScope() { REQUIRE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~ComScope() { CoUninitialize(); }
};

// Owns one reference. It never calls AddRef itself: it takes over the reference a COM call writes
// through operator& or Out, and gives it back in Reset. Copying is deleted because two owners
// would release that one reference twice.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { Reset(); }
    void Reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Empties the pointer first, so a ComPtr can be reused as an out parameter without leaking.
    // Taking the address of a filled ComPtr therefore drops its object, even just to look at it.
    T** operator&() {
        Reset();
        return &p;
    }
    T* operator->() const { return p; }
    // Lends the raw pointer without AddRef; it is good only as long as this ComPtr keeps its
    // reference.
    operator T*() const { return p; }
    // The & here is the overloaded operator above, so this too releases the old object before
    // handing out the slot.
    void** Out() { return reinterpret_cast<void**>(&*this); }
};

// The per-user default lives under the IID of ISfPlugInProp.
inline void DeleteUserDefault() {
    // The result is ignored, so a key that does not exist is no error.
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\DirectShow\\Presets\\{16a6c30b-231f-4e5d-9c0a-4ba89675face}");
}

inline std::wstring TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // GetTempPathW returns a path that ends in a backslash, so the name is appended directly. The
    // process id keeps test programs running side by side apart.
    std::wstring dir = std::wstring(base) + L"velnor-filter-tests-" + std::to_wstring(GetCurrentProcessId());
    // Fails harmlessly from the second call on, when the directory already exists.
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Deterministic test audio: a sine per channel with a slow ramp, so both
// channels differ and the meter has something to follow.
inline std::vector<uint8_t> MakePcm16(int channels, int rate, int frames) {
    std::vector<uint8_t> bytes(size_t(frames) * channels * 2);
    uint32_t noise = 12345;
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            noise = noise * 1664525u + 1013904223u;
            // The first channel rises from 0.3 to nearly 0.6 of full scale, every other one from
            // 0.15 to nearly 0.3.
            double amp = (c == 0 ? 0.6 : 0.3) * (0.5 + 0.5 * double(i) / frames);
            double v = amp * std::sin(2.0 * 3.14159265358979 * (c == 0 ? 440.0 : 97.0) * i / rate);
            // The top three bits of the noise give 0 .. 7, so minus 4 adds a dither of -4 .. 3.
            // The unsigned generator wraps modulo 2^32, which keeps the sequence the same on each
            // run.
            int s = int(v * 32767.0) + int(noise >> 29) - 4;
            int16_t x = int16_t(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
            std::memcpy(&bytes[(size_t(i) * channels + c) * 2], &x, 2);
        }
    }
    return bytes;
}

// A RIFF WAVE file with the given fmt chunk and data.
inline std::wstring WriteWav(const std::wstring& name, const std::vector<uint8_t>& fmt,
                             const std::vector<uint8_t>& data) {
    std::wstring path = TempDir() + L"\\" + name;
    std::vector<uint8_t> file;
    // RIFF sizes are stored low byte first, whatever the host's byte order.
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) file.push_back(uint8_t(v >> (8 * i))); };
    auto tag = [&](const char* t) { file.insert(file.end(), t, t + 4); };
    tag("RIFF");
    // Counts what follows this field: 4 for "WAVE", then an 8-byte header plus contents for each
    // chunk. A 16-byte fmt and 400 bytes of data give 4 + 8 + 16 + 8 + 400 = 436, in a file of 444
    // bytes.
    put32(uint32_t(4 + 8 + fmt.size() + 8 + data.size()));
    tag("WAVE");
    tag("fmt ");
    put32(uint32_t(fmt.size()));
    file.insert(file.end(), fmt.begin(), fmt.end());
    tag("data");
    put32(uint32_t(data.size()));
    file.insert(file.end(), data.begin(), data.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(h != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, file.data(), DWORD(file.size()), &written, nullptr);
    // Closed before the check below, since a failing REQUIRE leaves the function at once.
    CloseHandle(h);
    REQUIRE(written == file.size());
    return path;
}

// The plain 16-byte fmt chunk: WAVEFORMATEX without its trailing cbSize. Stereo, 16 bits at 48000
// Hz gives a block align of 4 and 192000 bytes per second.
inline std::vector<uint8_t> FmtChunk(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX w = {};
    w.wFormatTag = tag;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    w.nBlockAlign = WORD(channels * bits / 8);
    w.nAvgBytesPerSec = w.nBlockAlign * rate;
    std::vector<uint8_t> v(16);
    std::memcpy(v.data(), &w, 16);
    return v;
}

inline std::vector<uint8_t> FmtExtensible(WORD channels, DWORD rate, WORD bits, const GUID& sub) {
    WAVEFORMATEXTENSIBLE w = {};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = WORD(channels * bits / 8);
    w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * rate;
    // The bytes that follow the WAVEFORMATEX part: 2 for the valid bits, 4 for the channel mask,
    // 16 for the subformat GUID.
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = bits;
    // Front centre for mono, otherwise front left and front right.
    w.dwChannelMask = channels == 1 ? 4 : 3;
    w.SubFormat = sub;
    std::vector<uint8_t> v(sizeof w);
    std::memcpy(v.data(), &w, sizeof w);
    return v;
}

// Returns the first pin of that direction, connected or not, with the enumerator's reference still
// on it, so the caller must release it. Null if there is none or the enumeration cannot start.
inline IPin* FindPinByDir(IBaseFilter* f, PIN_DIRECTION want) {
    IEnumPins* e = nullptr;
    if (FAILED(f->EnumPins(&e))) return nullptr;
    IPin* found = nullptr;
    IPin* p = nullptr;
    while (!found && e->Next(1, &p, nullptr) == S_OK) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        if (d == want)
            found = p;
        else
            p->Release();
    }
    e->Release();
    return found;
}

// What the Sample Grabber saw: every sample's bytes, in order.
class SampleRecorder : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == __uuidof(ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: references never delete the recorder. The test owns it and must keep it alive
    // until the grabber has let go of it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample* s) override {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        LONG n = s->GetActualDataLength();
        EnterCriticalSection(&m_cs);
        // Copies the bytes, because the sample's buffer can be reused once this call returns. Both
        // vectors grow under one lock, so index i means the same sample in each.
        samples.emplace_back(p, p + n);
        // "No" is S_FALSE, itself a success code, so the comparison must be with S_OK.
        discontinuity.push_back(s->IsDiscontinuity() == S_OK);
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }
    // Records nothing, so the grabber has to be set to call SampleCB.
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }

    SampleRecorder() { InitializeCriticalSection(&m_cs); }
    ~SampleRecorder() { DeleteCriticalSection(&m_cs); }
    void Clear() {
        samples.clear();
        discontinuity.clear();
    }
    std::vector<std::vector<uint8_t>> samples;
    std::vector<bool> discontinuity;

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

    // Call before Meter, which divides by the block align set here. Any tag other than PCM is
    // metered as 32-bit float.
    void Start(WORD tag, WORD channels, DWORD rate) {
        std::memset(&m_wfx, 0, sizeof m_wfx);
        m_wfx.wFormatTag = tag;
        m_wfx.nChannels = channels;
        m_wfx.nSamplesPerSec = rate;
        m_wfx.wBitsPerSample = tag == WAVE_FORMAT_PCM ? 16 : 32;
        m_wfx.nBlockAlign = WORD(channels * m_wfx.wBitsPerSample / 8);
        m_wfx.nAvgBytesPerSec = m_wfx.nBlockAlign * rate;
        DesignFilter(&m_wfx);
    }
    void Meter(ProcessMode mode, const std::vector<uint8_t>& bytes) {
        // Whole frames only: 4096 bytes of 16-bit stereo are 4096 / 4 = 1024 frames.
        int frames = int(bytes.size() / m_wfx.nBlockAlign);
        if (m_wfx.wFormatTag == WAVE_FORMAT_PCM)
            ProcessPcm16(mode, reinterpret_cast<const short*>(bytes.data()), &frames);
        else
            ProcessFloat32(mode, reinterpret_cast<const float*>(bytes.data()), &frames);
    }
    // The levels once the readout has reached the last snapshot.
    void FinalLevels(double* l, double* r) {
        // Moves the clock far past the snapshots' times. It stays there, so a test that goes on
        // metering must set m_now again.
        m_now = 0x7fffffffffffLL;
        GetLevels(l, r);
    }
    LONGLONG m_now = 1;
    WAVEFORMATEX m_wfx = {};
    HRESULT m_hr = S_OK;
};

}  // namespace velnor_test
