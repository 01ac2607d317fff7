// A real graph three ways: File Source -> WAVE Parser -> [middle ->] Sample
// Grabber -> Null Renderer, the middle Velnor, a second Sample Grabber (the
// control: a pass-through in Velnor's place that does nothing), or nothing;
// run without a clock, so the process's CPU time is the cost of moving the
// file through. Each repetition runs all three in a rotating order; Velnor is
// judged against the control of the same repetition (the median of those
// ratios and their spread), as one JSON line. With --graph-only only that.
// Then the property page's meter paint in a real window: one timer tick of
// the page from the registered velnor.dll (which must be registered in the
// prefix), and PaintMeters alone, step by step, on the page linked into this
// program. With --page-cpu [seconds] only the page's process-CPU cost to a
// player, page open minus closed, live and silent (60 s each by default).
#include <windows.h>
#include <intrin.h>
#include <commctrl.h>
#include <dshow.h>
#include <ocidl.h>
#include <qedit.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <velnor/velnor.h>

#include "bench_signal.h"
#include "graph_pins.h"
#include "meter_scale.h"
#include "module_instance.h"
#include "resource.h"
#include "sf_plugin_prop_page.h"

// The bench's way into the page linked into this program.
struct PropPageTestAccess {
    static CSfPlugInPropPage* Impl(IPropertyPage* p) { return static_cast<CSfPlugInPropPage*>(p); }
    static HWND Window(IPropertyPage* p) { return Impl(p)->m_Dlg; }
    static RECT Meter(IPropertyPage* p) { return Impl(p)->m_rcMeter; }
    static void Paint(IPropertyPage* p, double l0, double l1) { Impl(p)->PaintMeters(Impl(p)->m_Dlg, l0, l1); }
    static HDC Offscreen(IPropertyPage* p) { return Impl(p)->m_hdcOffscreen; }
    static HBITMAP OffscreenBitmap(IPropertyPage* p) { return Impl(p)->m_hbmOffscreen; }
    static HDC Face(IPropertyPage* p) { return Impl(p)->m_hdcFace; }
    static HBITMAP FaceBitmap(IPropertyPage* p) { return Impl(p)->m_hbmFace; }
};

namespace {

// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
const GUID kWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
// {C1F400A0-3F08-11D3-9F0B-006008039E37}
const GUID kSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const GUID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {6B652FFF-11FE-4FCE-92AD-0266B5D7C78F}
const GUID kISampleGrabber = {0x6b652fff, 0x11fe, 0x4fce, {0x92, 0xad, 0x02, 0x66, 0xb5, 0xd7, 0xc7, 0x8f}};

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

// Counts the buffers that reach the last grabber (the same in every graph).
class CountingCallback : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample*) override {
        InterlockedIncrement(&samples);
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
    volatile LONG samples = 0;
};

enum class Middle { kNone, kVelnor, kGrabber };

// CPU time in ms of one run of the whole file (negative if it failed), and
// the buffers that went through.
double RunOnce(Middle middle, HRESULT* pHr, long* pBuffers) {
    IGraphBuilder* g = nullptr;
    IBaseFilter *src = nullptr, *parser = nullptr, *mid = nullptr, *grabber = nullptr, *sink = nullptr;
    ISampleGrabber* counter = nullptr;
    CountingCallback callback;
    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    IMediaFilter* mf = nullptr;
    double ms = -1;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&g));
    if (SUCCEEDED(hr)) hr = g->AddSourceFilter(kFile, L"Source", &src);
    if (SUCCEEDED(hr)) hr = AddNew(g, kWaveParser, L"Parser", &parser);
    if (SUCCEEDED(hr)) hr = velnor_host::ConnectFilters(g, src, parser);
    IBaseFilter* last = parser;
    if (SUCCEEDED(hr) && middle != Middle::kNone) {
        hr = middle == Middle::kVelnor ? AddNew(g, CLSID_Velnor, L"Velnor", &mid)
                                       : AddNew(g, kSampleGrabber, L"Control", &mid);
        if (SUCCEEDED(hr)) hr = velnor_host::ConnectFilters(g, parser, mid);
        last = mid;
    }
    if (SUCCEEDED(hr)) hr = AddNew(g, kSampleGrabber, L"Grabber", &grabber);
    if (SUCCEEDED(hr)) hr = velnor_host::ConnectFilters(g, last, grabber);
    if (SUCCEEDED(hr)) hr = grabber->QueryInterface(kISampleGrabber, reinterpret_cast<void**>(&counter));
    if (SUCCEEDED(hr)) hr = counter->SetCallback(&callback, 0);
    if (SUCCEEDED(hr)) hr = AddNew(g, kNullRenderer, L"Null", &sink);
    if (SUCCEEDED(hr)) hr = velnor_host::ConnectFilters(g, grabber, sink);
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
    if (counter) counter->SetCallback(nullptr, 0);
    for (IUnknown* p :
         std::initializer_list<IUnknown*>{events, control, mf, counter, sink, grabber, mid, parser, src, g}) {
        if (p) p->Release();
    }
    *pHr = hr;
    *pBuffers = callback.samples;
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The least a property frame offers a page.
class BenchSite : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyPageSite)) {
            *ppv = static_cast<IPropertyPageSite*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnStatusChange(DWORD) override { return S_OK; }
    STDMETHODIMP GetLocaleID(LCID* p) override { *p = LOCALE_USER_DEFAULT; return S_OK; }
    STDMETHODIMP GetPageContainer(IUnknown** pp) override { *pp = nullptr; return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
};

// A filter of the registered DLL and its host float interface.
HRESULT CreateFilter(IUnknown** ppFilter, ISfAudioTransformFloat** ppHost) {
    HRESULT hr = CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(ppFilter));
    if (SUCCEEDED(hr)) hr = (*ppFilter)->QueryInterface(IID_ISfAudioTransformFloat, reinterpret_cast<void**>(ppHost));
    return hr;
}

// The host's window that pages are shown in.
HWND CreateFrame() {
    return CreateWindowExW(0, L"STATIC", L"bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800, 600, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

// What a property frame does to show a page on one object, and to close it.
HRESULT OpenPage(IPropertyPage* page, IPropertyPageSite* site, IUnknown* object, HWND frame) {
    if (!page || !frame) return E_FAIL;
    HRESULT hr = page->SetPageSite(site);
    if (SUCCEEDED(hr)) hr = page->SetObjects(1, &object);
    RECT rc = {0, 0, 700, 500};
    if (SUCCEEDED(hr)) hr = page->Activate(frame, &rc, FALSE);
    if (SUCCEEDED(hr)) hr = page->Show(SW_SHOW);
    return hr;
}

void ClosePage(IPropertyPage* page) {
    if (!page) return;
    page->Show(SW_HIDE);
    page->Deactivate();
    page->SetObjects(0, nullptr);
    page->SetPageSite(nullptr);
    page->Release();
}

// The time-stamp counter's ns per tick against the performance counter.
double NsPerTick() {
    LARGE_INTEGER f, q0, q1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&q0);
    const unsigned long long c0 = __rdtsc();
    do QueryPerformanceCounter(&q1); while (double(q1.QuadPart - q0.QuadPart) / double(f.QuadPart) < 0.05);
    return double(q1.QuadPart - q0.QuadPart) * 1e9 / double(f.QuadPart) / double(__rdtsc() - c0);
}

void PrintPaint(const char* arch, const char* what, const std::vector<double>& us) {
    std::printf("{\"kind\":\"paint\",\"arch\":\"%s\",\"what\":\"%s\",\"median_us\":%.1f,\"p99_us\":%.1f,"
                "\"frames\":%zu}\n",
                arch, what, Median(us), Percentile(us, 0.99), us.size());
}

// One tick of the page's timer (GetLevels, PaintMeters, and the repaint of
// what changed, forced with UpdateWindow), timed with the time-stamp counter;
// a float buffer goes through the filter before each: one pass moving the
// needles, one of silence that leaves them at rest. Then the whole page
// invalidated, as when it is uncovered.
void MeasurePaint(const char* arch) {
    IPropertyPage* page = nullptr;
    IUnknown* filter = nullptr;
    ISfAudioTransformFloat* host = nullptr;
    BenchSite site;
    HRESULT hr = CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                  reinterpret_cast<void**>(&page));
    if (SUCCEEDED(hr)) hr = CreateFilter(&filter, &host);
    HWND frame = CreateFrame();
    if (SUCCEEDED(hr)) hr = OpenPage(page, &site, filter, frame);
    HWND dialog = frame ? GetWindow(frame, GW_CHILD) : nullptr;
    if (SUCCEEDED(hr) && !dialog) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = host->StartProcessing(2, 44100);
    std::vector<double> moving, resting, exposed;
    if (SUCCEEDED(hr)) {
        const double nsPerTick = NsPerTick();
        std::vector<float> buf(735 * 2);
        const int kFrames = 2000;
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<double>& out = pass == 0 ? moving : pass == 1 ? resting : exposed;
            for (int i = 0; i < kFrames + 20; ++i) {
                for (size_t n = 0; n < buf.size(); n += 2) {
                    const double v = 0.5 * std::sin(double(i * 735 + n / 2) * 0.06) * (i % 50) / 50.0;
                    buf[n] = buf[n + 1] = pass == 0 ? float(v) : 0.0f;
                }
                host->Process(buf.data(), 735, 0);
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                const unsigned long long a = __rdtsc();
                if (pass < 2) SendMessageW(dialog, WM_TIMER, 0, 0);
                else InvalidateRect(dialog, nullptr, FALSE);
                UpdateWindow(dialog);
                const unsigned long long b = __rdtsc();
                if (i >= 20) out.push_back(double(b - a) * nsPerTick / 1000.0);
            }
        }
        host->StopProcessing();
    }
    ClosePage(page);
    if (host) host->Release();
    if (filter) filter->Release();
    if (frame) DestroyWindow(frame);
    if (FAILED(hr) || moving.empty()) {
        std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"page tick\",\"why\":\"page failed, hr 0x%08lx\"}\n",
                    arch, static_cast<unsigned long>(hr));
        return;
    }
    PrintPaint(arch, "tick, needles moving", moving);
    PrintPaint(arch, "tick, silence (needles at rest)", resting);
    PrintPaint(arch, "cycle, whole page invalidated", exposed);
}

// PaintMeters alone on the page linked into this program, in a real window,
// and its steps one by one on the page's own GDI objects, to see where the
// time goes. Levels sweep so that the needles move.
void MeasurePaintMeters(const char* arch) {
    g_hInst = GetModuleHandleW(nullptr);  // the page's dialog and bitmaps are in this program
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    HRESULT hr = S_OK;
    CUnknown* pUnk = CSfPlugInPropPage::CreateInstance(nullptr, &hr);
    IPropertyPage* page = nullptr;
    IUnknown* filter = nullptr;
    BenchSite site;
    if (!pUnk) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = pUnk->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page));
    if (SUCCEEDED(hr)) hr = CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&filter));
    HWND frame = CreateFrame();
    if (SUCCEEDED(hr)) hr = OpenPage(page, &site, filter, frame);
    HWND dialog = page ? PropPageTestAccess::Window(page) : nullptr;
    if (SUCCEEDED(hr) && !dialog) hr = E_FAIL;
    if (FAILED(hr)) {
        std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"PaintMeters alone\",\"why\":\"page failed, hr 0x%08lx\"}\n",
                    arch, static_cast<unsigned long>(hr));
    } else {
        const double nsPerTick = NsPerTick();
        const int kFrames = 2000;
        HWND hwndMeter = GetDlgItem(dialog, IDC_METER);
        HDC hdcOff = PropPageTestAccess::Offscreen(page);
        HBITMAP hbmOff = PropPageTestAccess::OffscreenBitmap(page);
        HDC hdcFace = PropPageTestAccess::Face(page);
        HBITMAP hbmFace = PropPageTestAccess::FaceBitmap(page);
        const RECT meter = PropPageTestAccess::Meter(page);
        BITMAP bm = {};
        GetObjectW(hbmFace, sizeof bm, &bm);
        std::vector<double> all, again, select, blits, pen, getobj, lines, setimage, copy, cycle;
        auto us = [&](unsigned long long a, unsigned long long b) { return double(b - a) * nsPerTick / 1000.0; };
        for (int i = 0; i < kFrames + 20; ++i) {
            const double l0 = 0.8 * (i % 50) / 50.0, l1 = 0.8 * ((i + 25) % 50) / 50.0;
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            unsigned long long t0 = __rdtsc();
            PropPageTestAccess::Paint(page, l0, l1);
            unsigned long long t1 = __rdtsc();
            if (i >= 20) all.push_back(us(t0, t1));
            // Once more at once: the first call after the message loop's idle
            // (where Wine flushes the window to X) finds caches and the window
            // manager cold; the difference to the first call is that share.
            t0 = __rdtsc();
            PropPageTestAccess::Paint(page, l1, l0);
            t1 = __rdtsc();
            if (i >= 20) again.push_back(us(t0, t1));

            // The same steps apart.
            t0 = __rdtsc();
            HPEN hPen = CreatePen(PS_SOLID, 2, RGB(0, 0, 0));
            DeleteObject(hPen);
            t1 = __rdtsc();
            if (i >= 20) pen.push_back(us(t0, t1));
            t0 = __rdtsc();
            GetObjectW(hbmFace, sizeof bm, &bm);
            t1 = __rdtsc();
            if (i >= 20) getobj.push_back(us(t0, t1));
            t0 = __rdtsc();
            HGDIOBJ old = SelectObject(hdcOff, hbmOff);
            SelectObject(hdcOff, old);
            t1 = __rdtsc();
            if (i >= 20) select.push_back(us(t0, t1));
            old = SelectObject(hdcOff, hbmOff);
            t0 = __rdtsc();
            for (int face = 0; face < 2; ++face)
                BitBlt(hdcOff, 10 + face * (bm.bmWidth + 10), 10, bm.bmWidth, bm.bmHeight, hdcFace, 0, 0, SRCCOPY);
            t1 = __rdtsc();
            if (i >= 20) blits.push_back(us(t0, t1));
            hPen = CreatePen(PS_SOLID, 2, RGB(0, 0, 0));
            HGDIOBJ oldPen = SelectObject(hdcOff, hPen);
            t0 = __rdtsc();
            for (int face = 0; face < 2; ++face) {
                const int left = 10 + face * (bm.bmWidth + 10);
                const NeedleLine n = NeedleEndPoint(left, 10, left + bm.bmWidth, LevelToScale(face ? l1 : l0));
                IntersectClipRect(hdcOff, left, 10, left + bm.bmWidth, 10 + bm.bmHeight);
                MoveToEx(hdcOff, n.pivot.x, n.pivot.y, nullptr);
                LineTo(hdcOff, n.tip.x, n.tip.y);
                SelectClipRgn(hdcOff, nullptr);
            }
            t1 = __rdtsc();
            if (i >= 20) lines.push_back(us(t0, t1));
            SelectObject(hdcOff, oldPen);
            DeleteObject(hPen);
            SelectObject(hdcOff, old);
            t0 = __rdtsc();
            SendMessageW(hwndMeter, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hbmOff));
            t1 = __rdtsc();
            if (i >= 20) setimage.push_back(us(t0, t1));
            // What the control does with the picture inside STM_SETIMAGE,
            // without the message: its DC, a memory DC, the copy.
            t0 = __rdtsc();
            if (HDC hdcMeter = GetDC(hwndMeter)) {
                if (HDC hdcMem = CreateCompatibleDC(hdcMeter)) {
                    HGDIOBJ oldMem = SelectObject(hdcMem, hbmOff);
                    BitBlt(hdcMeter, 0, 0, meter.right - meter.left, meter.bottom - meter.top, hdcMem, 0, 0, SRCCOPY);
                    SelectObject(hdcMem, oldMem);
                    DeleteDC(hdcMem);
                }
                ReleaseDC(hwndMeter, hdcMeter);
            }
            t1 = __rdtsc();
            if (i >= 20) copy.push_back(us(t0, t1));

            // The page's own cycle, as its timer drives it: GetLevels, PaintMeters, the control.
            t0 = __rdtsc();
            SendMessageW(dialog, WM_TIMER, 0, 0);
            UpdateWindow(dialog);
            t1 = __rdtsc();
            if (i >= 20) cycle.push_back(us(t0, t1));
        }
        PrintPaint(arch, "PaintMeters alone", all);
        PrintPaint(arch, "PaintMeters alone, again at once", again);
        PrintPaint(arch, "PaintMeters step, off-screen bitmap selected and deselected", select);
        PrintPaint(arch, "PaintMeters step, two face BitBlts", blits);
        PrintPaint(arch, "PaintMeters step, two clipped needle lines", lines);
        PrintPaint(arch, "PaintMeters step, CreatePen + DeleteObject", pen);
        PrintPaint(arch, "PaintMeters step, GetObject of the face", getobj);
        PrintPaint(arch, "PaintMeters step, STM_SETIMAGE (the control redraws)", setimage);
        PrintPaint(arch, "inside STM_SETIMAGE, GetDC + memory DC + BitBlt of the picture + ReleaseDC", copy);
        PrintPaint(arch, "tick of the linked page (no filter connected: needles at rest)", cycle);
    }
    ClosePage(page);
    if (filter) filter->Release();
    if (frame) DestroyWindow(frame);
}

// The page's cost to a player's process: process CPU time (all threads,
// GetProcessTimes) over `seconds` of audio fed at its real pace through the
// host float interface by a player thread, while the UI thread runs its
// message loop with the page of the registered DLL open, and again with it
// closed; once with programme material and once with digital silence. The
// page's share is open minus closed, in per cent of one core. (The X server
// and wineserver work the page causes is in other processes, not counted.)
struct PageCpuRun {
    double cpuPct = 0;
    long ticks = 0;        // WM_TIMER messages of the page's dialog
    long meterPaints = 0;  // WM_PAINT messages of its meter control
    HRESULT hr = S_OK;
};

enum class Ui { kNoPage, kTimerOnly, kPage };

PageCpuRun RunPlayer(Ui ui, bool silent, int seconds) {
    const bool pageOpen = ui == Ui::kPage;
    PageCpuRun run;
    IUnknown* filter = nullptr;
    ISfAudioTransformFloat* host = nullptr;
    IPropertyPage* page = nullptr;
    BenchSite site;
    HRESULT hr = CreateFilter(&filter, &host);
    HWND frame = CreateFrame();
    if (SUCCEEDED(hr) && !frame) hr = E_FAIL;
    if (SUCCEEDED(hr) && pageOpen) {
        hr = CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                              reinterpret_cast<void**>(&page));
        if (SUCCEEDED(hr)) hr = OpenPage(page, &site, filter, frame);
    }
    // The control: a bare timer at the page's period, on the same window.
    if (SUCCEEDED(hr) && ui == Ui::kTimerOnly && !SetTimer(frame, 1, 15, nullptr)) hr = E_FAIL;
    HWND dialog = pageOpen && frame ? GetWindow(frame, GW_CHILD) : ui == Ui::kTimerOnly ? frame : nullptr;
    HWND meter = dialog ? GetDlgItem(dialog, IDC_METER) : nullptr;
    if (SUCCEEDED(hr) && pageOpen && !meter) hr = E_FAIL;
    constexpr int kChannels = 2;
    if (SUCCEEDED(hr)) hr = host->StartProcessing(kChannels, int(bench::kRate));
    if (SUCCEEDED(hr)) {
        LARGE_INTEGER freq, start;
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&start);
        const LONGLONG end = start.QuadPart + freq.QuadPart * seconds;
        auto now = [] {
            LARGE_INTEGER t;
            QueryPerformanceCounter(&t);
            return t.QuadPart;
        };
        volatile LONG stop = 0;
        // The player: 10 ms buffers, each at its moment on the clock.
        std::thread player([&] {
            constexpr uint32_t kFrames = bench::kRate / 100;
            const std::vector<float>& signal = bench::TheSignal().f32[kChannels];
            std::vector<float> buf(size_t(kFrames) * kChannels, 0.0f);
            uint32_t pos = 0;
            for (LONGLONG k = 0; !stop; ++k) {
                if (!silent) {
                    for (size_t i = 0; i < buf.size(); ++i) buf[i] = signal[(size_t(pos) * kChannels + i) % signal.size()];
                    pos = (pos + kFrames) % bench::kSignalFrames;
                }
                host->Process(buf.data(), int(kFrames), 0);
                const LONGLONG due = start.QuadPart + (k + 1) * freq.QuadPart / 100;
                const LONGLONG wait = due - now();
                if (wait > 0) Sleep(DWORD(wait * 1000 / freq.QuadPart));
            }
        });
        const ULONGLONG cpu0 = ProcessCpu100ns();
        for (LONGLONG t = now(); t < end; t = now()) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD((end - t) * 1000 / freq.QuadPart) + 1, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_TIMER && msg.hwnd == dialog) ++run.ticks;
                if (msg.message == WM_PAINT && msg.hwnd == meter) ++run.meterPaints;
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        const ULONGLONG cpu1 = ProcessCpu100ns();
        const double wall = double(now() - start.QuadPart) / double(freq.QuadPart);
        stop = 1;
        player.join();
        run.cpuPct = double(cpu1 - cpu0) / 1e7 / wall * 100.0;
        host->StopProcessing();
    }
    ClosePage(page);
    if (host) host->Release();
    if (filter) filter->Release();
    if (frame) DestroyWindow(frame);
    run.hr = hr;
    return run;
}

void MeasurePageCpu(const char* arch, int seconds) {
    for (bool silent : {false, true}) {
        const char* signal = silent ? "silence" : "live";
        const PageCpuRun closed = RunPlayer(Ui::kNoPage, silent, seconds);
        const PageCpuRun open = SUCCEEDED(closed.hr) ? RunPlayer(Ui::kPage, silent, seconds) : closed;
        const PageCpuRun timer = SUCCEEDED(open.hr) ? RunPlayer(Ui::kTimerOnly, silent, seconds) : open;
        if (FAILED(closed.hr) || FAILED(open.hr) || FAILED(timer.hr)) {
            std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"page CPU, %s\",\"why\":\"player failed, "
                        "hr 0x%08lx\"}\n",
                        arch, signal, static_cast<unsigned long>(FAILED(closed.hr) ? closed.hr : FAILED(open.hr) ? open.hr : timer.hr));
            continue;
        }
        std::printf("{\"kind\":\"page_cpu\",\"arch\":\"%s\",\"signal\":\"%s\",\"seconds\":%d,\"open_pct\":%.3f,"
                    "\"closed_pct\":%.3f,\"page_pct\":%.3f,\"ticks\":%ld,\"meter_paints\":%ld,"
                    "\"bare_timer_pct\":%.3f,\"bare_ticks\":%ld}\n",
                    arch, signal, seconds, open.cpuPct, closed.cpuPct, open.cpuPct - closed.cpuPct, open.ticks,
                    open.meterPaints, timer.cpuPct - closed.cpuPct, timer.ticks);
        std::fflush(stdout);
    }
}

// One run of each graph per repetition, in an order that rotates through all
// six, so that neither Velnor nor the control always follows the other or
// runs first after the bare graph. The figures are per-repetition ratios
// (and Velnor's extra CPU time over the control's per buffer), as medians
// with their quartiles and extremes.
void MeasureGraph(const char* arch, int repetitions) {
    static const Middle kOrders[6][3] = {
        {Middle::kVelnor, Middle::kGrabber, Middle::kNone}, {Middle::kGrabber, Middle::kVelnor, Middle::kNone},
        {Middle::kNone, Middle::kVelnor, Middle::kGrabber}, {Middle::kNone, Middle::kGrabber, Middle::kVelnor},
        {Middle::kVelnor, Middle::kNone, Middle::kGrabber}, {Middle::kGrabber, Middle::kNone, Middle::kVelnor}};
    std::vector<double> ms[3], vsControl, controlVsBare, vsBare, extraNs;
    long buffers = 0, velnorBuffers = 0;
    HRESULT hr = S_OK;
    long warm = 0;
    RunOnce(Middle::kVelnor, &hr, &warm);  // warm: DLLs loaded, caches filled
    for (int i = 0; i < repetitions && SUCCEEDED(hr); ++i) {
        double t[3] = {-1, -1, -1};
        long n[3] = {0, 0, 0};
        for (Middle m : kOrders[i % 6]) {
            if (SUCCEEDED(hr)) t[int(m)] = RunOnce(m, &hr, &n[int(m)]);
        }
        if (FAILED(hr) || t[0] <= 0 || t[1] <= 0 || t[2] <= 0) break;
        if (n[0] != n[2] || n[0] == 0) {
            hr = E_UNEXPECTED;  // the pass-throughs must deliver what the parser sends
            break;
        }
        buffers = n[0];
        velnorBuffers = n[int(Middle::kVelnor)];
        for (int k = 0; k < 3; ++k) ms[k].push_back(t[k]);
        const double velnor = t[int(Middle::kVelnor)], control = t[int(Middle::kGrabber)], bare = t[0];
        vsControl.push_back(velnor / control);
        controlVsBare.push_back(control / bare);
        vsBare.push_back(velnor / bare);
        extraNs.push_back((velnor - control) * 1e6 / double(buffers));
    }
    if (FAILED(hr) || vsControl.empty()) {
        std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"graph CPU time\",\"why\":\"graph failed, hr 0x%08lx\"}\n",
                    arch, static_cast<unsigned long>(FAILED(hr) ? hr : E_FAIL));
        return;
    }
    auto spread = [](const char* name, const std::vector<double>& v) {
        std::printf(",\"%s\":{\"median\":%.4f,\"q1\":%.4f,\"q3\":%.4f,\"min\":%.4f,\"max\":%.4f}", name,
                    Median(v), Percentile(v, 0.25), Percentile(v, 0.75), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
    };
    std::printf("{\"kind\":\"graph_control\",\"arch\":\"%s\",\"runs\":%zu,\"seconds\":%d,\"buffers\":%ld,"
                "\"velnor_buffers\":%ld,\"velnor_ms\":%.1f,\"control_ms\":%.1f,\"bare_ms\":%.1f",
                arch, vsControl.size(), kSeconds, buffers, velnorBuffers, Median(ms[int(Middle::kVelnor)]),
                Median(ms[int(Middle::kGrabber)]), Median(ms[0]));
    spread("velnor_vs_control", vsControl);
    spread("control_vs_bare", controlVsBare);
    spread("velnor_vs_bare", vsBare);
    spread("extra_ns_per_buffer", extraNs);
    std::printf("}\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* arch = sizeof(void*) == 8 ? "x64" : "x86";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (argc > 1 && std::strcmp(argv[1], "--page-cpu") == 0) {
        const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
        MeasurePageCpu(arch, seconds > 0 ? seconds : 60);
        CoUninitialize();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--paint-only") == 0) {
        MeasurePaint(arch);
        MeasurePaintMeters(arch);
        CoUninitialize();
        return 0;
    }
    const bool graphOnly = argc > 1 && std::strcmp(argv[1], "--graph-only") == 0;
    const int repetitions = graphOnly && argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 31;
    if (!WriteWav()) {
        std::printf("{\"kind\":\"skipped\",\"arch\":\"%s\",\"what\":\"graph CPU time\",\"why\":\"cannot write the WAV file\"}\n", arch);
        return 1;
    }
    MeasureGraph(arch, repetitions);
    DeleteFileW(kFile);
    if (graphOnly) {
        CoUninitialize();
        return 0;
    }
    MeasurePaint(arch);
    MeasurePaintMeters(arch);
    CoUninitialize();
    return 0;
}
