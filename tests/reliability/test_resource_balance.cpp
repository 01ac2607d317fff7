// Resource balance: many filter and page lifetimes leave nothing behind in
// the process - no heap bytes, no kernel handle (registry keys included), no
// GDI object, no window - and the module can unload after each run.
#include <algorithm>
#include <array>
#include <bitset>
#include <string>

#include <dshow.h>
#include <oleacc.h>

#include "filter_graph.h"
#include "fake_page_site.h"
#include "reliability_support.h"
#include "wav_writer.h"

using namespace reliability;
using namespace velnor_test;

namespace {

// GDI objects the process can still create, found by creating pens until
// the GDI handle table is full (65480 under Wine, in a few tens of ms) and
// deleting them again. Every object still alive is one pen fewer. This works
// where the shared GDI table is not mapped into the PEB (32-bit Wine leaves
// that pointer null, so LiveGdiObjects cannot count there). The table slots
// the pens got (a handle's low 16 bits) are kept, so that an object found
// alive afterwards can be named.
struct GdiSlots {
    int free = 0;
    std::bitset<0x10000> slots;  // not on the heap, which is measured after it
};

GdiSlots FreeGdiSlots() {
    static std::vector<HPEN> pens;
    pens.reserve(1 << 17);
    for (;;) {
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
        if (!pen) break;
        pens.push_back(pen);
        if (pens.size() == pens.capacity()) break;
    }
    GdiSlots g;
    g.free = static_cast<int>(pens.size());
    for (HPEN pen : pens) {
        g.slots.set(reinterpret_cast<uintptr_t>(pen) & 0xFFFF);
        DeleteObject(pen);
    }
    pens.clear();
    return g;
}

// The kinds of the objects that hold slots free at `before` and taken at
// `after`, for the failure message: a live handle in a slot is found by its
// upper 16 bits, which count the slot's reuses. Objects that were freed and
// made again land in other slots and are listed too, so this names
// candidates only when the count differs.
std::string NewGdiObjects(const GdiSlots& before, const GdiSlots& after) {
    if (after.free == before.free) return "none";
    static const char* const kKinds[] = {"?",           "pen",       "brush",       "DC",      "metafile DC",
                                         "palette",     "font",      "bitmap",      "region",  "metafile",
                                         "memory DC",   "ext pen",   "enh. metafile DC", "enh. metafile", "colour space"};
    std::string out;
    for (uintptr_t slot = 0; slot < before.slots.size(); ++slot) {
        if (!before.slots[slot] || after.slots[slot]) continue;
        DWORD kind = 0;
        for (uintptr_t upper = 0; upper <= 0xFFFF && !kind; ++upper)
            kind = GetObjectType(reinterpret_cast<HGDIOBJ>(upper << 16 | slot));
        out += std::string(out.empty() ? "" : ", ") + (kind < 15 ? kKinds[kind] : "?");
    }
    return out.empty() ? "none" : out;
}

// What the process holds, by the counters of reliability_support.h and the
// GDI probe above. The
// handle slots are kept outside the heap, so that measuring the heap twice
// does not count the first measurement's own bytes.
struct Holdings {
    size_t heapBytes = 0;
    std::array<uintptr_t, 256> handleSlots = {};
    GdiSlots gdi;
    int windows = 0;

    static Holdings Now() {
        Holdings h;
        const std::set<uintptr_t> slots = FreeHandleSlots(256);
        std::copy(slots.begin(), slots.end(), h.handleSlots.begin());
        h.gdi = FreeGdiSlots();
        h.windows = LiveWindows();
        h.heapBytes = HeapBusyBytes();  // last: the set above is freed by now
        return h;
    }
};

// Handles held at `after` that were free at `before`: the slots of the
// earlier lowest free block that are no longer free.
int SlotsTaken(const Holdings& before, const Holdings& after) {
    int n = 0;
    for (uintptr_t v : before.handleSlots)
        n += !std::binary_search(after.handleSlots.begin(), after.handleSlots.end(), v);
    return n;
}

long long HeapGrowth(const Holdings& before, const Holdings& after) {
    return static_cast<long long>(after.heapBytes) - static_cast<long long>(before.heapBytes);
}

// `allowed` is what Wine's own components are known to keep over the run
// (measured on a control run, zero where none of them is involved).
struct Allowance {
    long long heapBytes = 0;
    int handles = 0;
};

void CheckBalanced(const char* what, const Holdings& before, const Holdings& after, long long toleranceBytes,
                   Allowance allowed = {}) {
    const long long growth = HeapGrowth(before, after);
    const int taken = SlotsTaken(before, after);
    MESSAGE(std::string(what), ": heap ", before.heapBytes, " -> ", after.heapBytes, " bytes (", growth, ", of which ",
            allowed.heapBytes, " allowed for Wine, tolerance ", toleranceBytes, "), handles taken ", taken,
            " (allowed ", allowed.handles, "), GDI objects creatable ", before.gdi.free, " -> ", after.gdi.free,
            " (new: ", NewGdiObjects(before.gdi, after.gdi), "), windows ", before.windows, " -> ", after.windows);
    CHECK(growth - allowed.heapBytes <= toleranceBytes);
    CHECK(taken == allowed.handles);
    // Not full to begin with, or a leak would not show.
    REQUIRE(before.gdi.free > 1000);
    CHECK(after.gdi.free == before.gdi.free);
    CHECK(after.windows == before.windows);
}

void Pump(DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (GetTickCount() - end < 0x80000000u) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (true);
}

// A 16-bit stereo WAV of 0.25 s for the graph runs.
std::wstring WriteTestWav() {
    const DWORD rate = 44100, frames = rate / 4;
    std::vector<uint8_t> data(frames * 4);
    for (DWORD i = 0; i < frames * 2; ++i) {
        const WORD v = WORD(short(8000.0 * std::sin(0.05 * i)));
        std::memcpy(&data[i * 2], &v, 2);
    }
    return WriteWav(L"balance.wav", FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16), data);
}

// File Source -> WAVE Parser -> middle -> Null Renderer, run to the end
// without a clock, stopped and torn down. The middle filter is Velnor, or for
// a control run Wine's own in-place Sample Grabber. Returns Velnor's left
// level read at the end, so the caller knows the audio went through the
// engine (0 for the control).
double RunGraph(IBaseFilter* middle, const std::wstring& wav) {
    ComPtr<IGraphBuilder> graph;
    REQUIRE(CreateGraphWithoutClock(&graph) == S_OK);
    ComPtr<IBaseFilter> source, parser, renderer;
    REQUIRE(SUCCEEDED(graph->AddSourceFilter(wav.c_str(), L"Source", &source)));
    REQUIRE(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, parser.Out()) == S_OK);
    REQUIRE(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.Out()) == S_OK);
    REQUIRE(SUCCEEDED(graph->AddFilter(parser, L"Parser")));
    REQUIRE(SUCCEEDED(graph->AddFilter(middle, L"Middle")));
    REQUIRE(SUCCEEDED(graph->AddFilter(renderer, L"Renderer")));
    REQUIRE(ConnectByDir(graph, source, parser) == S_OK);
    REQUIRE(ConnectByDir(graph, parser, middle) == S_OK);
    REQUIRE(ConnectByDir(graph, middle, renderer) == S_OK);
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    REQUIRE(graph->QueryInterface(IID_IMediaControl, control.Out()) == S_OK);
    REQUIRE(graph->QueryInterface(IID_IMediaEvent, events.Out()) == S_OK);
    REQUIRE(SUCCEEDED(control->Run()));
    long code = 0;
    CHECK(events->WaitForCompletion(10000, &code) == S_OK);
    CHECK(code == EC_COMPLETE);
    // Levels are read before Stop, which frees the snapshot blocks.
    double left = 0.0, right = 0.0;
    ComPtr<ISfPlugInProp> prop;
    if (SUCCEEDED(middle->QueryInterface(IID_ISfPlugInProp, prop.Out()))) CHECK(prop->GetLevels(&left, &right) == S_OK);
    CHECK(SUCCEEDED(control->Stop()));
    REQUIRE(SUCCEEDED(graph->RemoveFilter(middle)));
    return left;
}

void ControlGraphRun(const std::wstring& wav) {
    ComPtr<IBaseFilter> grabber;
    REQUIRE(CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, grabber.Out()) ==
            S_OK);
    RunGraph(grabber, wav);
}

// One filter's life: created from the DLL, audio streamed through the host
// interface (or every tenth time through a real graph), destroyed. Its
// destruction writes the per-user default through the registry.
void FilterCycle(const VelnorDll& dll, int cycle, const std::wstring& wav) {
    ComPtr<IBaseFilter> filter;
    REQUIRE(dll.Create(CLSID_Velnor, IID_IBaseFilter, &filter) == S_OK);
    if (cycle % 10 == 9) {
        // The last level of the stream's tail is still the file's level.
        CHECK(RunGraph(filter, wav) > 0.0);
        return;
    }
    ComPtr<ISfAudioTransformFloat> host;
    REQUIRE(filter->QueryInterface(IID_ISfAudioTransformFloat, host.Out()) == S_OK);
    static float buffer[2 * 4410];
    for (int i = 0; i < 2 * 4410; ++i) buffer[i] = 0.5f * float(std::sin(0.01 * i));
    REQUIRE(host->StartProcessing(2, 44100) == S_OK);
    for (int b = 0; b < 4; ++b) CHECK(host->Process(buffer, 4410, 0) == S_OK);
    int frames = 4410;
    CHECK(host->GetTail(buffer, &frames) == S_FALSE);
    ComPtr<ISfPlugInProp> prop;
    REQUIRE(filter->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
    double left = 0.0, right = 0.0;
    CHECK(prop->GetLevels(&left, &right) == S_OK);
    CHECK(left > 0.0);
    CHECK(host->StopProcessing() == S_OK);
}

HWND MakeParent() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelnorBalanceParent";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"balance", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 400,
                                nullptr, nullptr, wc.hInstance, nullptr);
    REQUIRE(hwnd);
    return hwnd;
}

// What a screen reader asks of the page's meters and slider: their objects,
// a name and a value each, and the window manager's part (state, location).
void ReadAccessible(HWND pageWnd) {
    for (int id : {1002, 1007}) {  // the meter control, the slider
        ComPtr<IAccessible> acc;
        CHECK(AccessibleObjectFromWindow(GetDlgItem(pageWnd, id), OBJID_CLIENT, __uuidof(IAccessible), acc.Out()) ==
              S_OK);
        if (!acc) continue;
        VARIANT child;
        child.vt = VT_I4;
        child.lVal = id == 1002 ? 1 : CHILDID_SELF;
        BSTR name = nullptr, value = nullptr;
        CHECK(acc->get_accName(child, &name) == S_OK);
        CHECK(acc->get_accValue(child, &value) == S_OK);
        SysFreeString(name);
        SysFreeString(value);
        child.lVal = CHILDID_SELF;
        VARIANT state;
        VariantInit(&state);
        CHECK(acc->get_accState(child, &state) == S_OK);
        long x = 0, y = 0, w = 0, h = 0;
        CHECK(acc->accLocation(&x, &y, &w, &h, child) == S_OK);
    }
}

// Wine's LresultFromObject and ObjectFromLresult keep about 2 KiB for every
// object handed over, whoever made it (checked with oleacc's own standard
// object): a control window that hands over its standard object as the
// page's controls hand over theirs measures that share.
LRESULT CALLBACK HandOverStandard(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_GETOBJECT && static_cast<DWORD>(lParam) == static_cast<DWORD>(OBJID_CLIENT)) {
        ComPtr<IAccessible> std;
        if (FAILED(CreateStdAccessibleObject(hwnd, OBJID_CLIENT, __uuidof(IAccessible), std.Out()))) return 0;
        return LresultFromObject(__uuidof(IAccessible), wParam, std);
    }
    return DefWindowProcW(hwnd, uMsg, wParam, lParam);
}

// As many hand-overs as a page cycle's ReadAccessible makes, of Wine's objects.
void ControlAccessibleRun(HWND hwnd) {
    for (int i = 0; i < 2; ++i) {
        ComPtr<IAccessible> acc;
        CHECK(AccessibleObjectFromWindow(hwnd, OBJID_CLIENT, __uuidof(IAccessible), acc.Out()) == S_OK);
    }
}

// One page's life in a real window, on a filter whose meter is moving, so
// the timer runs and the panel paints (offscreen bitmap, pens, fonts), read
// by a screen reader's calls.
void PageCycle(const VelnorDll& dll, HWND parent) {
    ComPtr<IBaseFilter> filter;
    REQUIRE(dll.Create(CLSID_Velnor, IID_IBaseFilter, &filter) == S_OK);
    ComPtr<ISfAudioTransformFloat> host;
    REQUIRE(filter->QueryInterface(IID_ISfAudioTransformFloat, host.Out()) == S_OK);
    static float buffer[2 * 4410];
    for (int i = 0; i < 2 * 4410; ++i) buffer[i] = 0.3f * float(std::sin(0.02 * i));
    REQUIRE(host->StartProcessing(2, 44100) == S_OK);
    CHECK(host->Process(buffer, 4410, 0) == S_OK);

    FakeSite site;
    {
        ComPtr<IPropertyPage> page;
        REQUIRE(dll.Create(CLSID_VelnorPropertyPage, IID_IPropertyPage, &page) == S_OK);
        REQUIRE(page->SetPageSite(&site) == S_OK);
        IUnknown* objects[1] = {filter.p};
        REQUIRE(page->SetObjects(1, objects) == S_OK);
        RECT rc = {0, 0, 600, 360};
        REQUIRE(page->Activate(parent, &rc, FALSE) == S_OK);
        CHECK(page->Show(SW_SHOW) == S_OK);
        HWND pageWnd = GetWindow(parent, GW_CHILD);
        CHECK(pageWnd != nullptr);
        if (pageWnd) UpdateWindow(pageWnd);
        Pump(40);  // past the first timer tick
        if (pageWnd) ReadAccessible(pageWnd);
        CHECK(page->Show(SW_HIDE) == S_OK);
        CHECK(page->Deactivate() == S_OK);
        CHECK(GetWindow(parent, GW_CHILD) == nullptr);
    }
    // The page let go of its site in its final release.
    CHECK(site.Refs() == 1);
    CHECK(host->StopProcessing() == S_OK);
}

}  // namespace

TEST_CASE("1000 filter lives, one in ten streaming through a real graph, leave no heap, handle, GDI or USER object") {
    ComScope com;
    DeleteUserDefault();
    const std::wstring wav = WriteTestWav();
    {
        VelnorDll dll;
        constexpr int kCycles = 1000, kGraphRuns = kCycles / 10;
        // Warm-up: the graph components, the registry's key cache and the
        // runtime's first allocations settle before anything is counted.
        for (int i = 0; i < 20; ++i) FilterCycle(dll, i, wav);
        for (int i = 0; i < 5; ++i) ControlGraphRun(wav);
        REQUIRE(dll.CanUnloadNow() == S_OK);

        // Wine's filter graph manager keeps one kernel handle and some heap
        // for every graph made, Velnor or not: the same graph with Wine's
        // Sample Grabber in Velnor's place, as often, measures that share.
        const Holdings controlBefore = Holdings::Now();
        for (int i = 0; i < kGraphRuns; ++i) ControlGraphRun(wav);
        const Holdings controlAfter = Holdings::Now();
        const Allowance wine = {HeapGrowth(controlBefore, controlAfter), SlotsTaken(controlBefore, controlAfter)};
        MESSAGE(kGraphRuns, " control graph runs kept ", wine.heapBytes, " heap bytes and ", wine.handles,
                " handles");

        const Holdings before = Holdings::Now();
        int lingering = 0;
        const DWORD start = GetTickCount();
        for (int i = 0; i < kCycles; ++i) {
            FilterCycle(dll, i, wav);
            lingering += dll.CanUnloadNow() != S_OK;
        }
        MESSAGE(kCycles, " filter cycles took ", GetTickCount() - start, " ms");
        CHECK(lingering == 0);
        // 4096 bytes over 1000 cycles: a leak of 5 bytes a cycle exceeds it.
        CheckBalanced("filter cycles", before, Holdings::Now(), 4096, wine);
    }
    DeleteFileW(wav.c_str());
    DeleteUserDefault();
}

TEST_CASE("100 page activations on a live filter leave no heap, handle, GDI or USER object") {
    ComScope com(COINIT_APARTMENTTHREADED);
    DeleteUserDefault();
    HWND parent = MakeParent();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = HandOverStandard;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelnorBalanceAccessible";
    RegisterClassW(&wc);
    // Top-level: the page cycles find their page as the parent's only child.
    HWND control = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                                   nullptr);
    REQUIRE(control);
    {
        VelnorDll dll;
        for (int i = 0; i < 5; ++i) PageCycle(dll, parent);
        REQUIRE(dll.CanUnloadNow() == S_OK);
        Pump(20);
        constexpr int kCycles = 100;
        for (int i = 0; i < 5; ++i) ControlAccessibleRun(control);
        const Holdings controlBefore = Holdings::Now();
        for (int i = 0; i < kCycles; ++i) ControlAccessibleRun(control);
        const Holdings controlAfter = Holdings::Now();
        const Allowance wine = {HeapGrowth(controlBefore, controlAfter), SlotsTaken(controlBefore, controlAfter)};
        MESSAGE(kCycles, " control hand-overs of accessible objects kept ", wine.heapBytes, " heap bytes and ",
                wine.handles, " handles");
        const Holdings before = Holdings::Now();
        int lingering = 0;
        for (int i = 0; i < kCycles; ++i) {
            PageCycle(dll, parent);
            lingering += dll.CanUnloadNow() != S_OK;
        }
        Pump(20);
        CHECK(lingering == 0);
        // 1024 bytes over 100 cycles: a leak of 11 bytes a cycle exceeds it.
        CheckBalanced("page cycles", before, Holdings::Now(), 1024, wine);
    }
    DestroyWindow(control);
    DestroyWindow(parent);
    DeleteUserDefault();
}

