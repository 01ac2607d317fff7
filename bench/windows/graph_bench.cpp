// A real graph with and without Velnor: File Source -> WAVE Parser ->
// [Velnor ->] Sample Grabber -> Null Renderer, run without a clock, so the
// process's CPU time is the cost of moving the file through. Pairs alternate
// which graph goes first; prints the median ratio as one JSON line.
// Needs velnor.dll registered in the prefix.
#include <windows.h>
#include <dshow.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <vector>

#include <velnor/velnor.h>

namespace {

// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
const GUID kWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
// {C1F400A0-3F08-11D3-9F0B-006008039E37}
const GUID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const GUID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

constexpr int kSeconds = 240;  // long enough for the 10 ms grain of process times under Wine
constexpr DWORD kRate = 44100;
const wchar_t kFile[] = L"velnor_bench_graph.wav";

bool WriteWav() {
    const DWORD frames = kRate * kSeconds;
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (DWORD n = 0; n < frames; ++n) {
        const double t = double(n) / kRate;
        const double v = (0.3 + 0.25 * std::sin(2 * 3.14159265358979 * 0.7 * t)) *
                         std::sin(2 * 3.14159265358979 * 440 * t);
        pcm[size_t(n) * 2] = pcm[size_t(n) * 2 + 1] = int16_t(std::lrint(v * 32767));
    }
    FILE* f = _wfopen(kFile, L"wb");
    if (!f) return false;
    const DWORD dataBytes = DWORD(pcm.size() * 2);
    struct {
        char riff[4]; DWORD size; char wave[4]; char fmt[4]; DWORD fmtSize;
        WORD tag, channels; DWORD rate, bytesPerSec; WORD align, bits; char data[4]; DWORD dataSize;
    } h = {{'R', 'I', 'F', 'F'}, 36 + dataBytes, {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '}, 16,
           1, 2, kRate, kRate * 4, 4, 16, {'d', 'a', 't', 'a'}, dataBytes};
    const bool ok = fwrite(&h, sizeof h, 1, f) == 1 && fwrite(pcm.data(), 2, pcm.size(), f) == pcm.size();
    fclose(f);
    return ok;
}

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION want) {
    IEnumPins* e = nullptr;
    if (FAILED(filter->EnumPins(&e))) return nullptr;
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION dir;
        IPin* peer = nullptr;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want && pin->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED) {
            e->Release();
            return pin;
        }
        if (peer) peer->Release();
        pin->Release();
    }
    e->Release();
    return nullptr;
}

HRESULT Connect(IGraphBuilder* g, IBaseFilter* from, IBaseFilter* to) {
    IPin* out = FindPin(from, PINDIR_OUTPUT);
    IPin* in = FindPin(to, PINDIR_INPUT);
    HRESULT hr = (out && in) ? g->ConnectDirect(out, in, nullptr) : E_FAIL;
    if (out) out->Release();
    if (in) in->Release();
    return hr;
}

HRESULT AddNew(IGraphBuilder* g, const GUID& clsid, const wchar_t* name, IBaseFilter** pp) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(pp));
    if (SUCCEEDED(hr)) hr = g->AddFilter(*pp, name);
    return hr;
}

ULONGLONG ProcessCpu100ns() {
    FILETIME c, x, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &x, &k, &u);
    auto v = [](FILETIME f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return v(k) + v(u);
}

// CPU time in ms of one run of the whole file, or a negative HRESULT-ish value.
double RunOnce(bool withVelnor, HRESULT* pHr) {
    IGraphBuilder* g = nullptr;
    IBaseFilter *src = nullptr, *parser = nullptr, *velnor = nullptr, *grabber = nullptr, *sink = nullptr;
    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    IMediaFilter* mf = nullptr;
    double ms = -1;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&g));
    if (SUCCEEDED(hr)) hr = g->AddSourceFilter(kFile, L"Source", &src);
    if (SUCCEEDED(hr)) hr = AddNew(g, kWaveParser, L"Parser", &parser);
    if (SUCCEEDED(hr)) hr = Connect(g, src, parser);
    IBaseFilter* last = parser;
    if (SUCCEEDED(hr) && withVelnor) {
        hr = AddNew(g, CLSID_Velnor, L"Velnor", &velnor);
        if (SUCCEEDED(hr)) hr = Connect(g, parser, velnor);
        last = velnor;
    }
    if (SUCCEEDED(hr)) hr = AddNew(g, kSampleGrabber, L"Grabber", &grabber);
    if (SUCCEEDED(hr)) hr = Connect(g, last, grabber);
    if (SUCCEEDED(hr)) hr = AddNew(g, kNullRenderer, L"Null", &sink);
    if (SUCCEEDED(hr)) hr = Connect(g, grabber, sink);
    if (SUCCEEDED(hr)) hr = g->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    if (SUCCEEDED(hr)) hr = mf->SetSyncSource(nullptr);
    if (SUCCEEDED(hr)) hr = g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    if (SUCCEEDED(hr)) hr = g->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    if (SUCCEEDED(hr)) {
        const ULONGLONG t0 = ProcessCpu100ns();
        hr = control->Run();
        long code = 0;
        if (SUCCEEDED(hr)) hr = events->WaitForCompletion(120000, &code);
        const ULONGLONG t1 = ProcessCpu100ns();
        if (SUCCEEDED(hr) && code == EC_COMPLETE) ms = double(t1 - t0) / 1e4;
        else if (SUCCEEDED(hr)) hr = E_FAIL;
        control->Stop();
    }
    for (IUnknown* p : std::initializer_list<IUnknown*>{events, control, mf, sink, grabber, velnor, parser, src, g}) {
        if (p) p->Release();
    }
    *pHr = hr;
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main() {
    const char* arch = sizeof(void*) == 8 ? "x64" : "x86";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!WriteWav()) {
        std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"graph CPU time\",\"why\":\"cannot write the WAV file\"}\n", arch);
        return 1;
    }
    const int kPairs = 9;
    std::vector<double> with, without, ratios;
    HRESULT hr = S_OK;
    RunOnce(true, &hr);  // warm: DLLs loaded, caches filled
    for (int i = 0; i < kPairs && SUCCEEDED(hr); ++i) {
        double a, b;
        if (i % 2 == 0) {
            a = RunOnce(true, &hr);
            b = SUCCEEDED(hr) ? RunOnce(false, &hr) : -1;
        } else {
            b = RunOnce(false, &hr);
            a = SUCCEEDED(hr) ? RunOnce(true, &hr) : -1;
        }
        if (SUCCEEDED(hr) && a > 0 && b > 0) {
            with.push_back(a);
            without.push_back(b);
            ratios.push_back(a / b);
        }
    }
    if (FAILED(hr) || ratios.empty()) {
        std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"graph CPU time\",\"why\":\"graph failed, hr 0x%08lx\"}\n",
                    arch, static_cast<unsigned long>(hr));
    } else {
        std::printf("{\"kind\":\"graph\",\"arch\":\"%s\",\"ratio\":%.4f,\"runs\":%zu,\"with_ms\":%.1f,"
                    "\"without_ms\":%.1f,\"seconds\":%d}\n",
                    arch, Median(ratios), ratios.size(), Median(with), Median(without), kSeconds);
    }
    DeleteFileW(kFile);
    CoUninitialize();
    return 0;
}
