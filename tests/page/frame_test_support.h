// The registered DLL in the system property frame: registration, one
// filter instance with the interfaces tests drive, and the frame run on the
// calling thread while a probe looks at its windows from another.
#pragma once

#include <doctest.h>

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>
#include <strmif.h>

#include <string>
#include <thread>
#include <vector>

#include <velnor/velnor.h>

#include "dll_server.h"
#include "page_test_support.h"
#include "resource.h"

using velnor_test::RunProcess;
using velnor_test::RunRegsvr32;

struct Com {
    Com() { REQUIRE(SUCCEEDED(OleInitialize(nullptr))); }
    ~Com() { OleUninitialize(); }
};

template <class T>
void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// One filter instance with the interfaces the tests drive.
struct Filter {
    IUnknown* unk = nullptr;
    ISfPlugInProp* prop = nullptr;
    ISfAudioTransformFloat* flt = nullptr;
    IPersistStream* persist = nullptr;
    Filter() {
        REQUIRE(CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 reinterpret_cast<void**>(&unk)) == S_OK);
        REQUIRE(unk->QueryInterface(IID_ISfPlugInProp, reinterpret_cast<void**>(&prop)) == S_OK);
        REQUIRE(unk->QueryInterface(IID_ISfAudioTransformFloat, reinterpret_cast<void**>(&flt)) == S_OK);
        REQUIRE(unk->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist)) == S_OK);
        prop->SetAdjust(0.0);
    }
    ~Filter() {
        if (prop) prop->SetAdjust(0.0);  // leaves the per-user default as found by the next run
        SafeRelease(persist);
        SafeRelease(flt);
        SafeRelease(prop);
        SafeRelease(unk);
    }
    // Constant levels on both channels, long enough for the ballistics to
    // settle on them (the 4 Hz envelope of a constant is the constant).
    void FeedSteady(double left, double right, int buffers = 30, int frames = 4410) {
        std::vector<float> pcm(static_cast<size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            pcm[2 * i] = static_cast<float>(left);
            pcm[2 * i + 1] = static_cast<float>(right);
        }
        for (int b = 0; b < buffers; ++b) flt->Process(pcm.data(), frames, 0);
    }
};

// Pumps this thread's messages until the page window has had no timer tick
// for 300 ms (true), or timeoutMs pass (false).
inline bool TimerStopsWithin(HWND pageWnd, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    DWORD lastTick = start;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER && msg.hwnd == pageWnd) lastTick = GetTickCount();
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const DWORD now = GetTickCount();
        if (now - lastTick >= 300) return true;
        if (now - start >= timeoutMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

inline HMODULE VelnorModule() { return GetModuleHandleW(L"velnor.dll"); }

inline HRESULT ModuleCanUnloadNow() {
    HMODULE h = VelnorModule();
    if (!h) return S_OK;  // already unloaded
    auto pfn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    return pfn ? pfn() : E_FAIL;
}

struct Registered {
    Registered() { REQUIRE(RunRegsvr32(BinPath(L"velnor.dll")) == 0); }
};

// The page window inside a property frame run by another thread.
struct FrameWindows {
    HWND frame = nullptr;
    HWND page = nullptr;
    HWND meter = nullptr;
    HWND slider = nullptr;
    HWND label = nullptr;
};

inline BOOL CALLBACK FindMeter(HWND hwnd, LPARAM lParam) {
    auto* w = reinterpret_cast<FrameWindows*>(lParam);
    if (GetDlgCtrlID(hwnd) == IDC_METER) {
        HWND parent = GetParent(hwnd);
        if (GetDlgItem(parent, IDC_ADJUST_SLIDER) && GetDlgItem(parent, IDC_ADJUST_LABEL)) {
            w->page = parent;
            w->meter = hwnd;
            w->slider = GetDlgItem(parent, IDC_ADJUST_SLIDER);
            w->label = GetDlgItem(parent, IDC_ADJUST_LABEL);
            return FALSE;
        }
    }
    return TRUE;
}

inline BOOL CALLBACK FindFrame(HWND hwnd, LPARAM lParam) {
    auto* w = reinterpret_cast<FrameWindows*>(lParam);
    if (!IsWindowVisible(hwnd)) return TRUE;
    FrameWindows found;
    EnumChildWindows(hwnd, FindMeter, reinterpret_cast<LPARAM>(&found));
    if (!found.meter || !IsWindowVisible(found.page)) return TRUE;
    *w = found;
    w->frame = hwnd;
    return FALSE;
}

inline FrameWindows WaitForFrame(DWORD threadId, DWORD timeoutMs = 15000) {
    FrameWindows w;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        EnumThreadWindows(threadId, FindFrame, reinterpret_cast<LPARAM>(&w));
        if (w.frame) break;
        Sleep(20);
    }
    return w;
}

inline std::string WindowTextA(HWND hwnd) {
    char text[64] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
}


// Runs the system property frame for the filter on this thread while probe
// runs on another with the frame's windows; probe closes the frame.
template <class Probe>
HRESULT RunFrame(Filter& filter, Probe probe) {
    ISpecifyPropertyPages* pSpecify = nullptr;
    REQUIRE(filter.unk->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pSpecify)) == S_OK);
    CAUUID pages = {};
    REQUIRE(pSpecify->GetPages(&pages) == S_OK);
    pSpecify->Release();
    REQUIRE(pages.cElems == 1);
    CHECK(pages.pElems[0] == CLSID_VelnorPropertyPage);

    const DWORD frameThread = GetCurrentThreadId();
    std::thread prober([&] {
        FrameWindows w = WaitForFrame(frameThread);
        if (w.frame) probe(w);
        // Whatever the probe did, the frame must end.
        if (w.frame && IsWindow(w.frame)) PostMessageW(w.frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    IUnknown* objects[1] = {filter.unk};
    const HRESULT hr = OleCreatePropertyFrame(nullptr, 40, 40, L"Velnor", 1, objects, pages.cElems, pages.pElems,
                                              LOCALE_USER_DEFAULT, 0, nullptr);
    prober.join();
    CoTaskMemFree(pages.pElems);
    return hr;
}
