// velnor-host: plays a WAV file through File Source (Async) -> WAVE Parser ->
// Velnor -> an audio renderer at real-time pace and shows the Velnor property
// page live, hosted in a window of its own.
#include <windows.h>
#include <commctrl.h>
#include <dshow.h>
#include <ocidl.h>
#include <olectl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <velnor/velnor.h>

#include "host_options.h"
#include "meter_reading.h"
#include "png_writer.h"
#include "playback.h"
#include "programme.h"
#include "wav_file.h"
#include "wav_source.h"

#ifndef VELNOR_VERSION
#define VELNOR_VERSION "0.0.0"
#endif

using namespace velnor_host;

namespace {

// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
const GUID kClsidWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const GUID kClsidNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

const UINT kMsgGraphEvent = WM_APP + 1;
const wchar_t kWindowClass[] = L"VelnorHostWindow";

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), &w[0], n);
    return w;
}

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("velnor-host: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::string HrText(HRESULT hr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// ---------------------------------------------------------------- input file

class FileByteSource : public ByteSource {
public:
    explicit FileByteSource(HANDLE h) : m_h(h) {
        LARGE_INTEGER size{};
        GetFileSizeEx(h, &size);
        m_size = uint64_t(size.QuadPart);
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t n) const override {
        OVERLAPPED ov{};
        ov.Offset = DWORD(offset);
        ov.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        return ReadFile(m_h, buffer, DWORD(n), &got, &ov) && got == n;
    }

private:
    HANDLE m_h;
    uint64_t m_size = 0;
};

class TempFiles {
public:
    ~TempFiles() {
        for (const auto& f : m_files) DeleteFileW(f.c_str());
    }
    std::wstring Make(const wchar_t* tag) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        wchar_t name[MAX_PATH + 64];
        swprintf(name, sizeof name / sizeof name[0], L"%lsvelnor-%ls-%lu-%u.wav", dir, tag,
                 GetCurrentProcessId(), unsigned(m_files.size()));
        m_files.push_back(name);
        return name;
    }

private:
    std::vector<std::wstring> m_files;
};

bool WriteAll(HANDLE h, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
        DWORD chunk = n > (1u << 20) ? (1u << 20) : DWORD(n), put = 0;
        if (!WriteFile(h, p, chunk, &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

bool WriteProgramme(const std::wstring& path) {
    const std::vector<int16_t> pcm = RenderProgramme(kProgrammeRate);
    const uint32_t bytes = uint32_t(pcm.size() * sizeof(int16_t));
    const std::vector<uint8_t> head = MakePcm16Header(2, kProgrammeRate, bytes);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = WriteAll(h, head.data(), head.size()) && WriteAll(h, pcm.data(), bytes);
    CloseHandle(h);
    return ok;
}

// --------------------------------------------------------------- the graph

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION want) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins))) return nullptr;
    IPin* pin = nullptr;
    IPin* found = nullptr;
    while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) {
            found = pin;
        } else {
            pin->Release();
        }
    }
    pins->Release();
    return found;
}

HRESULT ConnectFilters(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
    IPin* out = FindPin(from, PINDIR_OUTPUT);
    IPin* in = FindPin(to, PINDIR_INPUT);
    HRESULT hr = (out && in) ? graph->ConnectDirect(out, in, nullptr) : VFW_E_NOT_FOUND;
    SafeRelease(out);
    SafeRelease(in);
    return hr;
}

struct Graph {
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    IMediaEventEx* events = nullptr;
    IMediaSeeking* seeking = nullptr;
    IBaseFilter* source = nullptr;
    IBaseFilter* parser = nullptr;
    IBaseFilter* velnor = nullptr;
    IBaseFilter* renderer = nullptr;
    IReferenceClock* clock = nullptr;
    ISfPlugInProp* prop = nullptr;
    bool nullRenderer = false;

    void ReleaseAllButVelnor() {
        if (control) control->Stop();
        if (events) events->SetNotifyWindow(0, 0, 0);
        SafeRelease(prop);
        SafeRelease(clock);
        SafeRelease(renderer);
        SafeRelease(parser);
        SafeRelease(source);
        SafeRelease(seeking);
        SafeRelease(events);
        SafeRelease(control);
        SafeRelease(graph);
    }
};

HRESULT AttachRenderer(Graph& g, bool null) {
    const GUID& clsid = null ? kClsidNullRenderer : CLSID_DSoundRender;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void**)&g.renderer);
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.renderer, null ? L"Null Renderer" : L"DirectSound Renderer");
    if (SUCCEEDED(hr)) hr = ConnectFilters(g.graph, g.velnor, g.renderer);
    if (SUCCEEDED(hr) && null) {
        // Nothing in this graph keeps time on its own: the system clock paces the
        // Null Renderer at the stream's real rate.
        hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, (void**)&g.clock);
        IMediaFilter* mf = nullptr;
        if (SUCCEEDED(hr)) hr = g.graph->QueryInterface(IID_IMediaFilter, (void**)&mf);
        if (SUCCEEDED(hr)) hr = mf->SetSyncSource(g.clock);
        SafeRelease(mf);
    }
    if (FAILED(hr) && g.renderer) {
        g.graph->RemoveFilter(g.renderer);
        SafeRelease(g.renderer);
    }
    g.nullRenderer = null && SUCCEEDED(hr);
    return hr;
}

// Pauses the graph and waits for every filter to get there: a renderer whose
// device does not work says so here rather than at connection.
HRESULT PauseAndWait(Graph& g) {
    HRESULT hr = g.control->Pause();
    if (FAILED(hr)) return hr;
    OAFilterState state;
    for (int i = 0; i < 50; ++i) {
        hr = g.control->GetState(100, &state);
        if (hr != VFW_S_STATE_INTERMEDIATE) break;
    }
    return hr == VFW_S_STATE_INTERMEDIATE ? VFW_E_TIME_EXPIRED : hr;
}

int BuildGraph(Graph& g, const std::wstring& path, const HostOptions& o) {
    // Velnor first: an unregistered filter is the most likely problem, and the
    // message for it should not depend on anything else.
    HRESULT hr = CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void**)&g.velnor);
    if (hr == REGDB_E_CLASSNOTREG) {
        Fail("Velnor is not registered: run regsvr32 velnor.dll (the %s DLL for this %s host, from an "
             "administrator prompt), then try again",
             sizeof(void*) == 8 ? "64-bit" : "32-bit", sizeof(void*) == 8 ? "64-bit" : "32-bit");
        return kExitNotRegistered;
    }
    if (FAILED(hr)) {
        Fail("Velnor is registered but could not be created (%s): is the registered velnor.dll still there, and "
             "is it the %s build?",
             HrText(hr).c_str(), sizeof(void*) == 8 ? "64-bit" : "32-bit");
        return kExitNotRegistered;
    }
    hr = g.velnor->QueryInterface(IID_ISfPlugInProp, (void**)&g.prop);
    if (FAILED(hr)) {
        Fail("the registered Velnor does not offer its parameter interface (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, (void**)&g.graph);
    if (FAILED(hr)) {
        Fail("no DirectShow filter graph manager (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    g.graph->QueryInterface(IID_IMediaControl, (void**)&g.control);
    g.graph->QueryInterface(IID_IMediaEventEx, (void**)&g.events);
    g.graph->QueryInterface(IID_IMediaSeeking, (void**)&g.seeking);
    if (!g.control || !g.events) {
        Fail("the filter graph manager lacks IMediaControl or IMediaEventEx");
        return kExitFailure;
    }

    // Our own source, not File Source and the WAVE Parser: that parser offers
    // float only as WAVE_FORMAT_EXTENSIBLE, which Velnor does not take, and
    // refuses extensible files; ours hands Velnor 16-bit PCM or float.
    HRESULT created = S_OK;
    CWavSource* wav = new CWavSource(&created);
    wav->NonDelegatingQueryInterface(IID_IBaseFilter, (void**)&g.source);
    IFileSourceFilter* fs = nullptr;
    hr = created;
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.source, L"WAV source");
    if (SUCCEEDED(hr)) hr = g.source->QueryInterface(IID_IFileSourceFilter, (void**)&fs);
    if (SUCCEEDED(hr)) hr = fs->Load(path.c_str(), nullptr);
    SafeRelease(fs);
    if (FAILED(hr)) {
        Fail("the file could not be read (%s: %s)", wav->Describe().c_str(), HrText(hr).c_str());
        return hr == VFW_E_UNSUPPORTED_AUDIO ? kExitUnsupported : kExitFailure;
    }
    hr = g.graph->AddFilter(g.velnor, L"Velnor");
    if (SUCCEEDED(hr)) hr = ConnectFilters(g.graph, g.source, g.velnor);
    if (FAILED(hr)) {
        Fail("Velnor did not accept the source's output (%s); it takes %s", HrText(hr).c_str(),
             kSupportedFormats);
        return kExitUnsupported;
    }
    WAVEFORMATEX metered = {};
    if (SUCCEEDED(g.prop->GetInputFormat(&metered)))
        Say("Velnor meters: %u-bit %s%s\n", unsigned(metered.wBitsPerSample),
            metered.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "float" : "PCM",
            wav->ConvertedToFloat() ? ", converted from the file's integer samples (8 and 24-bit exactly)" : "");

    bool null = o.renderer == RendererChoice::Null;
    hr = AttachRenderer(g, null);
    if (FAILED(hr) && o.renderer == RendererChoice::Auto) {
        null = true;
        hr = AttachRenderer(g, true);
    }
    if (SUCCEEDED(hr)) {
        hr = PauseAndWait(g);
        if (FAILED(hr) && !null && o.renderer == RendererChoice::Auto) {
            // The DirectSound renderer connected but its device does not play.
            g.control->Stop();
            g.graph->RemoveFilter(g.renderer);
            SafeRelease(g.renderer);
            hr = AttachRenderer(g, true);
            if (SUCCEEDED(hr)) hr = PauseAndWait(g);
        }
    }
    if (FAILED(hr)) {
        Fail("no audio renderer would play the stream (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// ----------------------------------------------------------- page hosting

// The smallest property page site: the page runs inside our window with no
// frame around it, so there is no container and no locale to speak of.
class PageSite : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
            *ppv = static_cast<IPropertyPageSite*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on main's stack and outlives the page: counts only for a check.
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--m_refs); }
    STDMETHODIMP OnStatusChange(DWORD) override { return S_OK; }
    STDMETHODIMP GetLocaleID(LCID* pLocaleID) override {
        if (!pLocaleID) return E_POINTER;
        *pLocaleID = GetUserDefaultLCID();
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** ppUnk) override {
        if (ppUnk) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
    long Refs() const { return m_refs; }

private:
    std::atomic<long> m_refs{0};
};

std::atomic<bool> g_quit{false};
HANDLE g_quitEvent = nullptr;

LRESULT CALLBACK HostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        // Torn down in order by the main loop: page first, then the window.
        g_quit = true;
        SetEvent(g_quitEvent);
        return 0;
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(reinterpret_cast<HDC>(wp), &rc, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

BOOL WINAPI OnConsoleCtrl(DWORD) {
    g_quit = true;
    SetEvent(g_quitEvent);
    return TRUE;
}

struct HostedPage {
    IPropertyPage* page = nullptr;
    HWND frame = nullptr;
    bool active = false;

    HWND PageWindow() const { return frame ? GetWindow(frame, GW_CHILD) : nullptr; }

    HRESULT Open(IBaseFilter* filter, IPropertyPageSite* site, const std::wstring& title) {
        ISpecifyPropertyPages* spp = nullptr;
        CAUUID pages{};
        HRESULT hr = filter->QueryInterface(IID_ISpecifyPropertyPages, (void**)&spp);
        if (SUCCEEDED(hr)) hr = spp->GetPages(&pages);
        SafeRelease(spp);
        if (SUCCEEDED(hr) && pages.cElems == 0) hr = VFW_E_NOT_FOUND;
        // Velnor names one page; this host shows the first one it names.
        const CLSID clsid = SUCCEEDED(hr) ? pages.pElems[0] : CLSID_VelnorPropertyPage;
        CoTaskMemFree(pages.pElems);
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, (void**)&page);
        if (FAILED(hr)) return hr;
        hr = page->SetPageSite(site);
        IUnknown* obj = filter;
        if (SUCCEEDED(hr)) hr = page->SetObjects(1, &obj);
        if (FAILED(hr)) return hr;

        PROPPAGEINFO info{};
        info.cb = sizeof info;
        SIZE size{300, 150};
        if (SUCCEEDED(page->GetPageInfo(&info))) {
            if (info.size.cx > 0 && info.size.cy > 0) size = info.size;
            CoTaskMemFree(info.pszTitle);
            CoTaskMemFree(info.pszDocString);
            CoTaskMemFree(info.pszHelpFile);
        }
        const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        RECT rc{0, 0, size.cx, size.cy};
        AdjustWindowRectEx(&rc, style, FALSE, 0);
        frame = CreateWindowExW(0, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                                nullptr);
        if (!frame) return HRESULT_FROM_WIN32(GetLastError());
        RECT client{0, 0, size.cx, size.cy};
        hr = page->Activate(frame, &client, FALSE);
        if (FAILED(hr)) return hr;
        active = true;
        page->Show(SW_SHOWNORMAL);
        ShowWindow(frame, SW_SHOWNORMAL);
        UpdateWindow(frame);
        SetForegroundWindow(frame);
        return S_OK;
    }

    // The page lets go of the filter and the site here, before the graph goes.
    void Close() {
        if (page) {
            if (active) {
                page->Show(SW_HIDE);
                page->Deactivate();
                active = false;
            }
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
            SafeRelease(page);
        }
        if (frame) {
            DestroyWindow(frame);
            frame = nullptr;
        }
    }
};

// --------------------------------------------------------------- snapshots

bool CaptureWindow(HWND hwnd, const std::wstring& file) {
    RECT rc;
    if (!hwnd || !GetClientRect(hwnd, &rc) || rc.right <= 0 || rc.bottom <= 0) return false;
    const int w = rc.right, h = rc.bottom;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(hwnd);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (mem && dib) {
        HGDIOBJ old = SelectObject(mem, dib);
        // What the window shows on screen, controls and all.
        ok = BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY) != 0;
        GdiFlush();
        SelectObject(mem, old);
    }
    if (ok) {
        std::vector<uint8_t> bgr(size_t(w) * h * 3);
        const uint8_t* src = static_cast<const uint8_t*>(bits);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            bgr[i * 3 + 0] = src[i * 4 + 0];
            bgr[i * 3 + 1] = src[i * 4 + 1];
            bgr[i * 3 + 2] = src[i * 4 + 2];
        }
        ok = SUCCEEDED(WritePngBgr24(file.c_str(), w, h, bgr.data()));
    }
    if (dib) DeleteObject(dib);
    if (mem) DeleteDC(mem);
    ReleaseDC(hwnd, screen);
    return ok;
}

bool MakeFolder(const std::wstring& dir) {
    wchar_t full[MAX_PATH * 2];
    if (!GetFullPathNameW(dir.c_str(), MAX_PATH * 2, full, nullptr)) return false;
    const int r = SHCreateDirectoryExW(nullptr, full, nullptr);
    return r == ERROR_SUCCESS || r == ERROR_ALREADY_EXISTS || r == ERROR_FILE_EXISTS;
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER freq) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart - from.QuadPart) / double(freq.QuadPart);
}

int Run(const HostOptions& o) {
    TempFiles temps;
    std::wstring path;
    std::string shownName;
    if (o.file.empty()) {
        path = temps.Make(L"programme");
        if (!WriteProgramme(path)) {
            Fail("could not write the default programme to %s", Utf8(path).c_str());
            return kExitFailure;
        }
        shownName = "default programme";
    } else {
        path = Wide(o.file);
        shownName = o.file;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                Fail("file not found: %s", o.file.c_str());
            else
                Fail("cannot open %s (error %lu)", o.file.c_str(), static_cast<unsigned long>(err));
            return kExitNoFile;
        }
        FileByteSource src(h);
        WavInfo info;
        const WavParse parsed = ParseWav(src, &info);
        if (parsed != WavParse::Ok) {
            CloseHandle(h);
            Fail("%s: %s; supported are WAV files with %s", o.file.c_str(), DescribeParseError(parsed),
                 kSupportedFormats);
            return kExitUnsupported;
        }
        const WavVerdict verdict = JudgeWav(info);
        if (verdict.plan == WavPlan::Unsupported) {
            CloseHandle(h);
            Fail("%s: unsupported format (%s); supported are %s", o.file.c_str(), verdict.what.c_str(),
                 kSupportedFormats);
            return kExitUnsupported;
        }
        Say("file: %s (%s)\n", o.file.c_str(), verdict.what.c_str());
        CloseHandle(h);
    }

    Graph g;
    int code = BuildGraph(g, path, o);
    if (code != kExitOk) {
        g.ReleaseAllButVelnor();
        SafeRelease(g.velnor);
        return code;
    }
    if (o.file.empty()) Say("%s", ProgrammeLegend().c_str());
    Say("renderer: %s\n", g.nullRenderer ? "Null Renderer on the system clock (no working audio device)"
                                         : "DirectSound Renderer");
    if (o.haveAdjust) g.prop->SetAdjust(o.adjustDb);
    double adjust = 0.0;
    g.prop->GetAdjust(&adjust);
    Say("adjust: %.1f dB\n", adjust);

    PageSite site;
    HostedPage page;
    if (o.window) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HostWndProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
        wc.lpszClassName = kWindowClass;
        RegisterClassExW(&wc);
        const std::wstring title = L"Velnor - " + Wide(shownName);
        const HRESULT hr = page.Open(g.velnor, &site, title);
        if (FAILED(hr)) {
            Fail("could not show the Velnor property page (%s); without a display, use --no-window",
                 HrText(hr).c_str());
            page.Close();
            g.ReleaseAllButVelnor();
            SafeRelease(g.velnor);
            return kExitFailure;
        }
        g.events->SetNotifyWindow(reinterpret_cast<OAHWND>(page.frame), kMsgGraphEvent, 0);
    }
    if (!o.snapshotDir.empty() && !MakeFolder(Wide(o.snapshotDir))) {
        Fail("cannot create the snapshot folder %s", o.snapshotDir.c_str());
        page.Close();
        g.ReleaseAllButVelnor();
        SafeRelease(g.velnor);
        return kExitFailure;
    }

    OAEVENT evt = 0;
    g.events->GetEventHandle(&evt);
    HANDLE waits[2] = {reinterpret_cast<HANDLE>(evt), g_quitEvent};

    LARGE_INTEGER freq, t0;
    QueryPerformanceFrequency(&freq);
    StreamClock clock;
    HRESULT hr = clock.Run(g.graph, g.control);
    QueryPerformanceCounter(&t0);
    if (FAILED(hr)) {
        Fail("the graph would not run (%s)", HrText(hr).c_str());
        code = kExitFailure;
    } else {
        Say("playing %s%s\n", shownName.c_str(), o.loop ? " (looping)" : "");
    }

    double nextReadout = 0.1, nextSnapshot = 0.0;
    int frames = 0, loops = 0;
    // The readout is stamped with the stream's own time, so its times match
    // the programme's legend however late Run returned; earlier loops add their length.
    LONGLONG duration = 0;
    if (g.seeking && FAILED(g.seeking->GetDuration(&duration))) duration = 0;
    EndOfFile tail;
    auto streamSeconds = [&](double wall) {
        const double t = clock.Seconds();
        if (t > -1e9) return t + double(duration) * loops / 1e7;
        // No clock: the graph's position, which stops at the end.
        if (tail.Started()) return double(duration) / 1e7 + tail.Since(wall);
        LONGLONG pos = 0;
        if (!g.seeking || FAILED(g.seeking->GetCurrentPosition(&pos))) return wall;
        return (double(pos) + double(duration) * loops) / 1e7;
    };
    bool done = FAILED(hr);
    while (!done) {
        double now = Seconds(t0, freq);
        double next = 1e9;
        if (o.readout) next = std::min(next, nextReadout);
        if (!o.snapshotDir.empty()) next = std::min(next, nextSnapshot);
        if (o.durationSeconds > 0) next = std::min(next, o.durationSeconds);
        if (tail.Started()) next = std::min(next, now + EndOfFile::kPollSeconds);
        const DWORD wait = next >= 1e8 ? 250 : DWORD(std::max(0.0, (next - now) * 1000.0) + 0.5);
        const DWORD r = MsgWaitForMultipleObjects(2, waits, FALSE, wait, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0 + 2) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) g_quit = true;
                HWND pw = page.PageWindow();
                if (pw && IsDialogMessageW(pw, &msg)) continue;  // keys for the slider
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        long ev;
        LONG_PTR p1, p2;
        while (!done && g.events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
            g.events->FreeEventParams(ev, p1, p2);
            if (ev == EC_COMPLETE) {
                if (o.loop && g.seeking) {
                    // From a stop, so the graph starts again on a clock the readout knows.
                    g.control->Stop();
                    LONGLONG zero = 0;
                    g.seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                            AM_SEEKING_NoPositioning);
                    if (FAILED(PauseAndWait(g)) || FAILED(clock.Run(g.graph, g.control))) {
                        Fail("the graph would not play again from the start");
                        code = kExitFailure;
                        done = true;
                    }
                    ++loops;
                } else {
                    tail.Start(Seconds(t0, freq));
                }
            } else if (ev == EC_ERRORABORT || ev == EC_USERABORT || ev == EC_ERRORABORTEX) {
                Fail("playback stopped by the graph (event %ld, %s)", ev, HrText(HRESULT(p1)).c_str());
                code = kExitFailure;
                done = true;
            }
        }
        if (g_quit) done = true;
        now = Seconds(t0, freq);
        if (o.readout && now >= nextReadout) {
            const Levels lv = ReadLevels(g.prop);
            Say("%s", FormatReadoutLine(streamSeconds(now), lv.left, lv.right).c_str());
            // Keeps the 100 ms grid; a late wake-up skips lines instead of bunching them.
            while (nextReadout <= now) nextReadout += 0.1;
        }
        if (tail.Started() && tail.Over(now, ReadLevels(g.prop))) done = true;
        if (!o.snapshotDir.empty() && now >= nextSnapshot) {
            HWND pw = page.PageWindow();
            if (pw) {
                UpdateWindow(pw);
                wchar_t name[64];
                swprintf(name, 64, L"\\frame-%04d.png", frames);
                if (CaptureWindow(pw, Wide(o.snapshotDir) + name)) ++frames;
            }
            const double step = o.snapshotIntervalMs / 1000.0;
            while (nextSnapshot <= now) nextSnapshot += step;
        }
        if (o.durationSeconds > 0 && now >= o.durationSeconds) done = true;
    }

    const double played = Seconds(t0, freq);
    g.control->Stop();
    page.Close();
    g.ReleaseAllButVelnor();
    // The graph and the page have let go of Velnor: ours is the last reference.
    const ULONG left = g.velnor->Release();
    g.velnor = nullptr;
    if (left != 0) Fail("warning: %lu references to Velnor remain after shutdown", static_cast<unsigned long>(left));
    if (site.Refs() != 0) Fail("warning: the page kept %ld references to its site", site.Refs());
    if (!o.snapshotDir.empty()) Say("snapshots: %d PNG frames in %s\n", frames, o.snapshotDir.c_str());
    Say("stopped after %.1f s%s\n", played, loops ? (" (" + std::to_string(loops) + " loops)").c_str() : "");
    return code;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
    LocalFree(argv);

    HostOptions o;
    std::string error;
    if (!ParseHostOptions(args, &o, &error)) {
        Fail("%s", error.c_str());
        return kExitUsage;
    }
    if (o.help) {
        Say("%s", HostUsage(VELNOR_VERSION).c_str());
        return kExitOk;
    }
    if (o.version) {
        Say("velnor-host %s\n", VELNOR_VERSION);
        return kExitOk;
    }

    g_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
    if (o.window) {
        // The page's slider is a trackbar; the page leaves registering it to its host.
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        Fail("COM would not start (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    const int code = Run(o);
    CoFreeUnusedLibraries();
    CoUninitialize();
    CloseHandle(g_quitEvent);
    return code;
}
