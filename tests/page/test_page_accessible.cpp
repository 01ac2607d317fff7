// The page as a screen reader finds it: velnor.dll registered, its page in
// the system property frame (or in a window of this thread), read through
// oleacc from another apartment - AccessibleObjectFromWindow over the page,
// AccessibleChildren, each control's client object - while a real graph
// plays a file through Velnor; the objects' COM rules; the slider by keys.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>
#include <dshow.h>
#include <oleacc.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <velnor/velnor.h>

#include "com_support.h"
#include "dll_server.h"
#include "page_test_support.h"
#include "resource.h"
#include "wav_writer.h"

using velnor_test::ComPtr;

namespace {
// mingw-w64's liboleacc.a gives IID_IAccessible as an import thunk, not the GUID.
const IID kIidAccessible = __uuidof(IAccessible);
constexpr GUID kClsidWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
constexpr GUID kClsidNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

VARIANT Child(LONG id) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = id;
    return v;
}

// A text property; "<hr>" when the call failed, "" for S_FALSE.
std::string Text(HRESULT hr, BSTR b) {
    std::string out;
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "<%08lx>", static_cast<unsigned long>(hr));
        out = code;
    }
    for (const wchar_t* p = b; p && *p; ++p) out += static_cast<char>(*p < 128 ? *p : '?');
    SysFreeString(b);
    return out;
}
std::string NameOf(IAccessible* acc, LONG child) {
    BSTR b = nullptr;
    const HRESULT hr = acc->get_accName(Child(child), &b);
    return Text(hr, b);
}
std::string ValueOf(IAccessible* acc, LONG child) {
    BSTR b = nullptr;
    const HRESULT hr = acc->get_accValue(Child(child), &b);
    return Text(hr, b);
}
LONG RoleOf(IAccessible* acc, LONG child) {
    VARIANT v;
    VariantInit(&v);
    return SUCCEEDED(acc->get_accRole(Child(child), &v)) && v.vt == VT_I4 ? v.lVal : -1;
}

struct Registered {
    Registered() { REQUIRE(velnor_test::RunRegsvr32(BinPath(L"velnor.dll")) == 0); }
};

struct Ole {
    Ole() { REQUIRE(SUCCEEDED(OleInitialize(nullptr))); }
    ~Ole() { OleUninitialize(); }
};

// The loaded velnor.dll's DllCanUnloadNow; S_OK once COM has unloaded it.
HRESULT ModuleCanUnloadNow() {
    const HRESULT hr = velnor_test::LoadedDllCanUnloadNow(BinPath(L"velnor.dll"));
    return hr == E_UNEXPECTED ? S_OK : hr;
}

// What a reader finds under the page: each child window's client object.
struct Found {
    HWND hwnd = nullptr;
    int id = 0;
    std::string name;
    LONG role = -1;
    long children = 0;
};

// On a probe thread: CHECK only, since a failed REQUIRE there cannot reach the test.
std::vector<Found> ReadPage(HWND page) {
    std::vector<Found> found;
    ComPtr<IAccessible> client;
    long count = 0;
    CHECK(AccessibleObjectFromWindow(page, OBJID_CLIENT, kIidAccessible, client.Out()) == S_OK);
    if (!client || client->get_accChildCount(&count) != S_OK || count <= 0) {
        FAIL_CHECK("the page's client object lists no children");
        return found;
    }
    std::vector<VARIANT> kids(static_cast<size_t>(count));
    LONG got = 0;
    CHECK(SUCCEEDED(AccessibleChildren(client, 0, count, kids.data(), &got)));
    CHECK(got == count);
    for (LONG i = 0; i < got; ++i) {
        Found f;
        if (kids[i].vt == VT_DISPATCH && kids[i].pdispVal) {
            ComPtr<IAccessible> windowObject;
            if (SUCCEEDED(kids[i].pdispVal->QueryInterface(kIidAccessible, windowObject.Out())))
                WindowFromAccessibleObject(windowObject, &f.hwnd);
        }
        VariantClear(&kids[i]);
        ComPtr<IAccessible> acc;
        if (!f.hwnd || AccessibleObjectFromWindow(f.hwnd, OBJID_CLIENT, kIidAccessible, acc.Out()) != S_OK) continue;
        f.id = GetDlgCtrlID(f.hwnd);
        f.name = NameOf(acc, CHILDID_SELF);
        f.role = RoleOf(acc, CHILDID_SELF);
        acc->get_accChildCount(&f.children);
        found.push_back(f);
    }
    return found;
}

// The page window inside a property frame run by this thread, found from another.
struct FrameWindows {
    HWND frame = nullptr, page = nullptr, meter = nullptr, slider = nullptr, label = nullptr;
};

BOOL CALLBACK FindPage(HWND hwnd, LPARAM lParam) {
    auto* w = reinterpret_cast<FrameWindows*>(lParam);
    if (GetDlgCtrlID(hwnd) != IDC_METER) return TRUE;
    HWND parent = GetParent(hwnd);
    if (!GetDlgItem(parent, IDC_ADJUST_SLIDER) || !IsWindowVisible(parent)) return TRUE;
    w->page = parent;
    w->meter = hwnd;
    w->slider = GetDlgItem(parent, IDC_ADJUST_SLIDER);
    w->label = GetDlgItem(parent, IDC_ADJUST_LABEL);
    return FALSE;
}

BOOL CALLBACK FindFrame(HWND hwnd, LPARAM lParam) {
    auto* w = reinterpret_cast<FrameWindows*>(lParam);
    if (!IsWindowVisible(hwnd)) return TRUE;
    FrameWindows found;
    EnumChildWindows(hwnd, FindPage, reinterpret_cast<LPARAM>(&found));
    if (!found.page) return TRUE;
    *w = found;
    w->frame = hwnd;
    return FALSE;
}

// Runs the system property frame for the filter on this thread while probe
// runs on a thread of the multithreaded apartment, as a reader's calls
// arrive from outside the page's apartment; the frame is closed after it.
void RunFrame(IUnknown* filter, const std::function<void(const FrameWindows&)>& probe) {
    const DWORD frameThread = GetCurrentThreadId();
    bool seen = false;
    std::thread prober([&] {
        CHECK(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        FrameWindows w;
        for (DWORD start = GetTickCount(); !w.frame && GetTickCount() - start < 15000; Sleep(20))
            EnumThreadWindows(frameThread, FindFrame, reinterpret_cast<LPARAM>(&w));
        seen = w.frame != nullptr;
        if (w.frame) probe(w);
        CoUninitialize();
        if (w.frame && IsWindow(w.frame)) PostMessageW(w.frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    IUnknown* objects[1] = {filter};
    CLSID page = CLSID_VelnorPropertyPage;
    const HRESULT hr =
        OleCreatePropertyFrame(nullptr, 40, 40, L"Velnor", 1, objects, 1, &page, LOCALE_USER_DEFAULT, 0, nullptr);
    prober.join();
    CHECK(hr == S_OK);
    CHECK(seen);
}

// A WAV file of constant levels, so that each segment's reading is known:
// 20 log10(2 x 1.2589 x level) dB once the ballistics have settled.
struct Segment {
    double seconds;
    short left, right;  // 16-bit samples: level = sample / 32768
};

std::wstring WriteSegments(const Segment* pSegments, size_t count) {
    const DWORD rate = 44100;
    std::vector<uint8_t> data;
    for (size_t s = 0; s < count; ++s)
        for (DWORD i = 0; i < static_cast<DWORD>(pSegments[s].seconds * rate); ++i)
            for (short v : {pSegments[s].left, pSegments[s].right}) {
                data.push_back(static_cast<uint8_t>(v & 0xFF));
                data.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
            }
    return velnor_test::WriteWav(L"segments.wav", velnor_test::FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16), data);
}

IPin* PinOf(IBaseFilter* filter, PIN_DIRECTION want) {
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(&pins.p))) return nullptr;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) return pin;
        pin->Release();
    }
    return nullptr;
}

// File Source (Async) -> WAVE Parser -> Velnor -> Null Renderer, on the
// graph's clock: the file plays at its real pace.
struct PlayingGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, parser, renderer;
    ComPtr<IMediaControl> control;

    PlayingGraph(IBaseFilter* velnor, const std::wstring& wav) {
        REQUIRE(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out()) ==
                S_OK);
        REQUIRE(SUCCEEDED(graph->AddSourceFilter(wav.c_str(), L"Source", &source.p)));
        REQUIRE(CoCreateInstance(kClsidWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, parser.Out()) ==
                S_OK);
        REQUIRE(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.Out()) ==
                S_OK);
        REQUIRE(SUCCEEDED(graph->AddFilter(parser, L"Parser")));
        REQUIRE(SUCCEEDED(graph->AddFilter(velnor, L"Velnor")));
        REQUIRE(SUCCEEDED(graph->AddFilter(renderer, L"Renderer")));
        Connect(source, parser);
        Connect(parser, velnor);
        Connect(velnor, renderer);
        REQUIRE(SUCCEEDED(graph->QueryInterface(IID_IMediaControl, control.Out())));
    }
    ~PlayingGraph() {
        if (control) control->Stop();
    }
    void Connect(IBaseFilter* from, IBaseFilter* to) {
        ComPtr<IPin> out, in;
        out.p = PinOf(from, PINDIR_OUTPUT);
        in.p = PinOf(to, PINDIR_INPUT);
        REQUIRE(out.p);
        REQUIRE(in.p);
        REQUIRE(graph->ConnectDirect(out, in, nullptr) == S_OK);
    }
};

// Value changes raised for one window, by child id, with when they came.
struct ValueEvents {
    HWND hwnd = nullptr;
    std::vector<std::pair<LONG, DWORD>> seen;
};
ValueEvents* g_pEvents = nullptr;
void CALLBACK OnValueChange(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD, DWORD) {
    if (g_pEvents && event == EVENT_OBJECT_VALUECHANGE && idObject == OBJID_CLIENT && hwnd == g_pEvents->hwnd)
        g_pEvents->seen.push_back({idChild, GetTickCount()});
}

// Pumps this thread (out-of-context event hooks arrive as its messages).
void PumpThread(DWORD ms) {
    const DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (GetTickCount() - start < ms);
}
}  // namespace

TEST_CASE("a reader in another apartment reads both meters live while a real graph plays, and the slider in dB") {
    Registered reg;
    Ole ole;
    // Each segment's reading, settled: 20 log10(2 x 1.2589 x level).
    const Segment segments[] = {
        {2.5, 8192, 4096},  // 0.25: -4.02 dB; 0.125: -10.04 dB
        {2.5, 0, 16384},    // silence: rest; 0.5: +2.00 dB
        {1.5, 0, 0},
    };
    const std::wstring wav = WriteSegments(segments, 3);
    {
        ComPtr<IBaseFilter> velnor;
        REQUIRE(CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, velnor.Out()) == S_OK);
        ComPtr<ISfPlugInProp> prop;
        REQUIRE(velnor->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        prop->SetAdjust(0.0);
        PlayingGraph graph(velnor, wav);

        struct Sample {
            DWORD ms;
            std::string left, right;
        };
        std::vector<Sample> samples;
        std::vector<Found> found;
        std::string names[3], slider, sliderAfter;
        LONG roles[3] = {};
        ValueEvents events;
        DWORD playedFrom = 0, playedTo = 0;
        RunFrame(velnor, [&](const FrameWindows& w) {
            found = ReadPage(w.page);
            ComPtr<IAccessible> meter, slide;
            CHECK(AccessibleObjectFromWindow(w.meter, OBJID_CLIENT, kIidAccessible, meter.Out()) == S_OK);
            CHECK(AccessibleObjectFromWindow(w.slider, OBJID_CLIENT, kIidAccessible, slide.Out()) == S_OK);
            if (!meter || !slide) return;
            for (LONG c = 0; c < 3; ++c) {
                names[c] = NameOf(meter, c);
                roles[c] = RoleOf(meter, c);
            }
            slider = ValueOf(slide, CHILDID_SELF);

            events.hwnd = w.meter;
            g_pEvents = &events;
            HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr,
                                                 OnValueChange, GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
            CHECK(hook != nullptr);
            PumpThread(100);
            // S_FALSE: running, while the renderer still pauses to its first sample.
            const HRESULT hrRun = graph.control->Run();
            CHECK(SUCCEEDED(hrRun));
            playedFrom = GetTickCount();
            while (GetTickCount() - playedFrom < 7000) {
                samples.push_back({GetTickCount() - playedFrom, ValueOf(meter, 1), ValueOf(meter, 2)});
                PumpThread(50);
            }
            playedTo = GetTickCount();
            if (hook) UnhookWinEvent(hook);
            g_pEvents = nullptr;

            // The host moves the adjustment: the slider's value follows in dB.
            prop->SetAdjust(3.5);
            for (DWORD start = GetTickCount(); GetTickCount() - start < 3000; Sleep(20)) {
                sliderAfter = ValueOf(slide, CHILDID_SELF);
                if (sliderAfter == "+3.5 dB") break;
            }
        });
        prop->SetAdjust(0.0);

        // The page's children: the slider, the label and the meters, none
        // named by a resource ordinal.
        bool sawMeters = false, sawSlider = false;
        for (const Found& f : found) {
            CAPTURE(f.name);
            CHECK((f.name.empty() || f.name[0] != '#'));
            if (f.id == IDC_METER) {
                sawMeters = true;
                CHECK(f.children == 2);
                CHECK(f.role == ROLE_SYSTEM_GROUPING);
            }
            if (f.id == IDC_ADJUST_SLIDER) {
                sawSlider = true;
                CHECK(f.name == "Adjust");
                CHECK(f.role == ROLE_SYSTEM_SLIDER);
            }
        }
        CHECK(sawMeters);
        CHECK(sawSlider);
        CHECK(names[0] == "Meters");
        CHECK(names[1] == "Left");
        CHECK(names[2] == "Right");
        CHECK(roles[1] == ROLE_SYSTEM_INDICATOR);
        CHECK(roles[2] == ROLE_SYSTEM_INDICATOR);
        CHECK(slider == "0.0 dB");
        CHECK(sliderAfter == "+3.5 dB");

        // Every value is a reading as the readout gives it; each segment's
        // settled pair shows up, in order, and the end rests both.
        const std::pair<std::string, std::string> expected[] = {
            {"-4.0 dB", "-10.0 dB"}, {"rest", "2.0 dB"}, {"rest", "rest"}};
        size_t next = 0;
        int malformed = 0;
        for (const Sample& s : samples) {
            for (const std::string* v : {&s.left, &s.right})
                malformed += !(*v == "rest" || (v->size() > 3 && v->compare(v->size() - 3, 3, " dB") == 0));
            if (next < 3 && s.left == expected[next].first && s.right == expected[next].second) {
                MESSAGE("segment " << next << " read at " << s.ms << " ms: " << s.left << " / " << s.right);
                ++next;
            }
        }
        CHECK(malformed == 0);
        CHECK(next == 3);
        REQUIRE(!samples.empty());
        CHECK(samples.back().left == "rest");
        CHECK(samples.back().right == "rest");

        // Changes were announced for both meters, a few times a second rather
        // than at the needles' 15 ms.
        int perChild[3] = {};
        for (const auto& e : events.seen)
            if (e.first >= 1 && e.first <= 2) ++perChild[e.first];
        const DWORD playedMs = playedTo - playedFrom;
        MESSAGE("value changes in " << playedMs << " ms: left " << perChild[1] << ", right " << perChild[2]);
        CHECK(perChild[1] >= 2);
        CHECK(perChild[2] >= 2);
        CHECK(perChild[1] <= static_cast<int>(playedMs / 250 + 2));
        CHECK(perChild[2] <= static_cast<int>(playedMs / 250 + 2));
    }
    DeleteFileW(wav.c_str());
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}

namespace {
// Keys as the user types them, to whichever window has the focus.
void PressKey(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

// Pumps this thread until done() holds or timeoutMs pass; the frame's
// thread takes the keys from its queue meanwhile.
bool PumpThreadUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    for (const DWORD start = GetTickCount(); !done();) {
        if (GetTickCount() - start >= timeoutMs) return false;
        PumpThread(10);
    }
    return true;
}

HWND FocusOf(HWND hwnd) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &info) ? info.hwndFocus : nullptr;
}
}  // namespace

TEST_CASE("keys in the frame: Tab reaches the slider, arrows and Page keys move it 0.1 dB, and it says so") {
    Registered reg;
    Ole ole;
    {
        ComPtr<IBaseFilter> velnor;
        REQUIRE(CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, velnor.Out()) == S_OK);
        ComPtr<ISfPlugInProp> prop;
        REQUIRE(velnor->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        prop->SetAdjust(0.0);

        struct Step {
            WORD vk;
            double adjust;      // what the filter holds after the key
            const char* value;  // what the slider says
        };
        // Right and Down step up, Left and Up down; Page Down steps up, Page
        // Up down; each 0.1 dB. End and Home go to the ends.
        const Step steps[] = {
            {VK_RIGHT, 0.1, "+0.1 dB"},  {VK_RIGHT, 0.2, "+0.2 dB"}, {VK_NEXT, 0.3, "+0.3 dB"},
            {VK_NEXT, 0.4, "+0.4 dB"},   {VK_PRIOR, 0.3, "+0.3 dB"}, {VK_LEFT, 0.2, "+0.2 dB"},
            {VK_UP, 0.1, "+0.1 dB"},     {VK_DOWN, 0.2, "+0.2 dB"},  {VK_PRIOR, 0.1, "+0.1 dB"},
            {VK_PRIOR, 0.0, "0.0 dB"},   {VK_PRIOR, -0.1, "-0.1 dB"}, {VK_END, 12.0, "+12.0 dB"},
            {VK_HOME, -12.0, "-12.0 dB"},
        };
        struct Seen {
            double adjust = 99.0;
            std::string value;
        };
        std::vector<Seen> seen;
        int tabs = 0;
        bool reached = false;
        ValueEvents events;
        RunFrame(velnor, [&](const FrameWindows& w) {
            Sleep(200);
            SetForegroundWindow(w.frame);
            // Round the frame's controls once: away from wherever the focus
            // starts, and on until it comes to the slider.
            bool left = false;
            for (; tabs < 12 && !(left && FocusOf(w.frame) == w.slider); ++tabs) {
                const HWND before = FocusOf(w.frame);
                PressKey(VK_TAB);
                PumpThreadUntil([&] { return FocusOf(w.frame) != before; }, 1000);
                left = left || FocusOf(w.frame) != w.slider;
            }
            reached = FocusOf(w.frame) == w.slider;
            if (!reached) return;
            ComPtr<IAccessible> slide;
            CHECK(AccessibleObjectFromWindow(w.slider, OBJID_CLIENT, kIidAccessible, slide.Out()) == S_OK);
            if (!slide) return;
            // The focused slider says so to a reader.
            VARIANT state;
            VariantInit(&state);
            CHECK(slide->get_accState(Child(CHILDID_SELF), &state) == S_OK);
            CHECK((state.vt == VT_I4 && (state.lVal & STATE_SYSTEM_FOCUSED)));
            events.hwnd = w.slider;
            g_pEvents = &events;
            HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr,
                                                 OnValueChange, GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
            PumpThread(50);
            for (const Step& s : steps) {
                PressKey(s.vk);
                Seen now;
                // Until the slider says what the step should make it say,
                // or long enough for any key to have been taken.
                PumpThreadUntil([&] { return ValueOf(slide, CHILDID_SELF) == s.value; }, 2000);
                prop->GetAdjust(&now.adjust);
                now.value = ValueOf(slide, CHILDID_SELF);
                seen.push_back(now);
            }
            PumpThread(200);
            if (hook) UnhookWinEvent(hook);
            g_pEvents = nullptr;
        });
        prop->SetAdjust(0.0);
        MESSAGE("Tab pressed " << tabs << " times to reach the slider");
        REQUIRE(reached);
        REQUIRE(seen.size() == sizeof steps / sizeof steps[0]);
        for (size_t i = 0; i < seen.size(); ++i) {
            CAPTURE(i);
            CHECK(seen[i].adjust == doctest::Approx(steps[i].adjust).epsilon(1e-12));
            CHECK(seen[i].value == std::string(steps[i].value));
        }
        // Each key's change was announced on the slider itself.
        int announced = 0;
        for (const auto& e : events.seen) announced += e.first == CHILDID_SELF;
        CHECK(announced == static_cast<int>(sizeof steps / sizeof steps[0]));
    }
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}

namespace {
// One IAccessible method called with a child id (or, for those without one,
// with the id ignored); what it hands back is freed.
struct Method {
    const char* name;
    bool takesChild;
    HRESULT (*call)(IAccessible*, VARIANT);
};

HRESULT FreeBstr(HRESULT hr, BSTR b) {
    SysFreeString(b);
    return hr;
}
HRESULT FreeVariant(HRESULT hr, VARIANT* v) {
    VariantClear(v);
    return hr;
}

const Method kMethods[] = {
    {"get_accName", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         return FreeBstr(a->get_accName(c, &b), b);
     }},
    {"get_accValue", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         return FreeBstr(a->get_accValue(c, &b), b);
     }},
    {"get_accDescription", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         return FreeBstr(a->get_accDescription(c, &b), b);
     }},
    {"get_accRole", true,
     [](IAccessible* a, VARIANT c) {
         VARIANT v;
         VariantInit(&v);
         return FreeVariant(a->get_accRole(c, &v), &v);
     }},
    {"get_accState", true,
     [](IAccessible* a, VARIANT c) {
         VARIANT v;
         VariantInit(&v);
         return FreeVariant(a->get_accState(c, &v), &v);
     }},
    {"get_accHelp", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         return FreeBstr(a->get_accHelp(c, &b), b);
     }},
    {"get_accHelpTopic", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         long t = 0;
         return FreeBstr(a->get_accHelpTopic(&b, c, &t), b);
     }},
    {"get_accKeyboardShortcut", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         return FreeBstr(a->get_accKeyboardShortcut(c, &b), b);
     }},
    {"get_accDefaultAction", true,
     [](IAccessible* a, VARIANT c) {
         BSTR b = nullptr;
         return FreeBstr(a->get_accDefaultAction(c, &b), b);
     }},
    {"get_accChild", true,
     [](IAccessible* a, VARIANT c) {
         IDispatch* d = nullptr;
         HRESULT hr = a->get_accChild(c, &d);
         if (d) d->Release();
         return hr;
     }},
    {"accSelect", true, [](IAccessible* a, VARIANT c) { return a->accSelect(SELFLAG_TAKEFOCUS, c); }},
    {"accLocation", true,
     [](IAccessible* a, VARIANT c) {
         long x, y, w, h;
         return a->accLocation(&x, &y, &w, &h, c);
     }},
    {"accNavigate", true,
     [](IAccessible* a, VARIANT c) {
         VARIANT v;
         VariantInit(&v);
         return FreeVariant(a->accNavigate(NAVDIR_NEXT, c, &v), &v);
     }},
    {"accDoDefaultAction", true, [](IAccessible* a, VARIANT c) { return a->accDoDefaultAction(c); }},
    {"put_accName", true, [](IAccessible* a, VARIANT c) { return a->put_accName(c, nullptr); }},
    {"put_accValue", true, [](IAccessible* a, VARIANT c) { return a->put_accValue(c, nullptr); }},
    {"get_accChildCount", false,
     [](IAccessible* a, VARIANT) {
         long n = 0;
         return a->get_accChildCount(&n);
     }},
    {"get_accParent", false,
     [](IAccessible* a, VARIANT) {
         IDispatch* d = nullptr;
         HRESULT hr = a->get_accParent(&d);
         if (d) d->Release();
         return hr;
     }},
    {"get_accFocus", false,
     [](IAccessible* a, VARIANT) {
         VARIANT v;
         VariantInit(&v);
         return FreeVariant(a->get_accFocus(&v), &v);
     }},
    {"get_accSelection", false,
     [](IAccessible* a, VARIANT) {
         VARIANT v;
         VariantInit(&v);
         return FreeVariant(a->get_accSelection(&v), &v);
     }},
    {"accHitTest", false,
     [](IAccessible* a, VARIANT) {
         VARIANT v;
         VariantInit(&v);
         return FreeVariant(a->accHitTest(0, 0, &v), &v);
     }},
};

// A page of the registered DLL on a live filter, in a window of this thread.
struct ActivePage {
    ComPtr<IUnknown> filter;
    ComPtr<IPropertyPage> page;
    FakeSite site;
    HWND host = nullptr, window = nullptr;
    ActivePage() {
        REQUIRE(CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, filter.Out()) == S_OK);
        REQUIRE(CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                 page.Out()) == S_OK);
        REQUIRE(page->SetPageSite(&site) == S_OK);
        IUnknown* objects[1] = {filter.p};
        REQUIRE(page->SetObjects(1, objects) == S_OK);
        host = CreateHostWindow();
        RECT rc = {0, 0, 480, 300};
        REQUIRE(page->Activate(host, &rc, FALSE) == S_OK);
        window = GetWindow(host, GW_CHILD);
        REQUIRE(window != nullptr);
        PumpFor(50);
    }
    void Close() {
        if (!page) return;
        CHECK(page->Deactivate() == S_OK);
        CHECK(page->Release() == 0);
        page.p = nullptr;
        DestroyWindow(host);
    }
    ~ActivePage() { Close(); }
};
}  // namespace

TEST_CASE(
    "the meters' object keeps COM's rules: identity, counts, bad child ids, and a page that goes under a client") {
    Registered reg;
    Ole ole;
    {
        ActivePage p;
        HWND meterWnd = GetDlgItem(p.window, IDC_METER);
        ComPtr<IAccessible> meter;
        REQUIRE(AccessibleObjectFromWindow(meterWnd, OBJID_CLIENT, kIidAccessible, meter.Out()) == S_OK);

        // One identity; IDispatch is the same object; nothing else is claimed.
        ComPtr<IUnknown> unk1, unk2;
        ComPtr<IDispatch> disp;
        REQUIRE(meter->QueryInterface(IID_IUnknown, unk1.Out()) == S_OK);
        REQUIRE(meter->QueryInterface(IID_IDispatch, disp.Out()) == S_OK);
        REQUIRE(disp->QueryInterface(IID_IUnknown, unk2.Out()) == S_OK);
        CHECK(unk1.p == unk2.p);
        void* pv = reinterpret_cast<void*>(1);
        CHECK(meter->QueryInterface(IID_IPropertyPage, &pv) == E_NOINTERFACE);
        CHECK(pv == nullptr);
        CHECK(meter->QueryInterface(IID_IUnknown, nullptr) == E_POINTER);
        const ULONG before = meter->AddRef();
        CHECK(meter->Release() == before - 1);
        unk1.Reset();
        unk2.Reset();

        // Through IDispatch, as a script would ask: the left meter's name.
        OLECHAR name[] = L"accName";
        LPOLESTR names[1] = {name};
        DISPID id = 0;
        REQUIRE(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id) == S_OK);
        VARIANT arg = Child(1), result;
        VariantInit(&result);
        DISPPARAMS params = {&arg, nullptr, 1, 0};
        CHECK(disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, &result, nullptr,
                           nullptr) == S_OK);
        CHECK(result.vt == VT_BSTR);
        CHECK(Text(S_OK, result.vt == VT_BSTR ? result.bstrVal : nullptr) == "Left");
        disp.Reset();

        // The two meters are simple elements, side by side across the control.
        IDispatch* pChild = reinterpret_cast<IDispatch*>(1);
        CHECK(meter->get_accChild(Child(1), &pChild) == S_FALSE);
        CHECK(pChild == nullptr);
        VARIANT v;
        VariantInit(&v);
        CHECK(meter->accNavigate(NAVDIR_FIRSTCHILD, Child(CHILDID_SELF), &v) == S_OK);
        CHECK((v.vt == VT_I4 && v.lVal == 1));
        CHECK(meter->accNavigate(NAVDIR_NEXT, Child(1), &v) == S_OK);
        CHECK((v.vt == VT_I4 && v.lVal == 2));
        CHECK(meter->accNavigate(NAVDIR_NEXT, Child(2), &v) == S_FALSE);
        CHECK(v.vt == VT_EMPTY);
        CHECK(meter->accNavigate(NAVDIR_LASTCHILD, Child(CHILDID_SELF), &v) == S_OK);
        CHECK((v.vt == VT_I4 && v.lVal == 2));
        RECT rc;
        GetWindowRect(meterWnd, &rc);
        long x[3] = {}, y[3] = {}, w[3] = {}, h[3] = {};
        for (LONG c = 1; c <= 2; ++c) REQUIRE(meter->accLocation(&x[c], &y[c], &w[c], &h[c], Child(c)) == S_OK);
        CHECK(x[1] == rc.left);
        CHECK(x[2] == x[1] + w[1]);
        CHECK(x[2] + w[2] == rc.right);
        CHECK((y[1] == rc.top && y[2] == rc.top && h[1] == rc.bottom - rc.top && h[2] == h[1]));
        for (LONG c = 1; c <= 2; ++c) {
            CAPTURE(c);
            CHECK(meter->accHitTest(x[c] + w[c] / 2, y[c] + h[c] / 2, &v) == S_OK);
            CHECK((v.vt == VT_I4 && v.lVal == c));
            CHECK(meter->get_accState(Child(c), &v) == S_OK);
            CHECK((v.vt == VT_I4 && (v.lVal & STATE_SYSTEM_READONLY) && !(v.lVal & STATE_SYSTEM_INVISIBLE)));
        }
        CHECK(meter->accHitTest(rc.right + 5, rc.top, &v) == S_FALSE);
        CHECK(v.vt == VT_EMPTY);

        // Child ids that name nothing, or are not a VT_I4: E_INVALIDARG, with
        // every output cleared.
        VARIANT bad[4];
        bad[0] = Child(3);
        bad[1] = Child(-1);
        VariantInit(&bad[2]);  // VT_EMPTY
        VariantInit(&bad[3]);
        bad[3].vt = VT_I2;
        bad[3].iVal = 1;
        int wrong = 0;
        for (const Method& m : kMethods) {
            if (!m.takesChild) continue;
            for (const VARIANT& c : bad) {
                const HRESULT hr = m.call(meter, c);
                if (hr != E_INVALIDARG) {
                    ++wrong;
                    MESSAGE(m.name << " with vt " << c.vt << " answered " << Text(hr, nullptr));
                }
            }
        }
        CHECK(wrong == 0);
        BSTR b = SysAllocString(L"x");
        CHECK(meter->get_accName(Child(5), &b) == E_INVALIDARG);
        CHECK(b == nullptr);
        CHECK(meter->get_accName(Child(1), nullptr) == E_POINTER);

        // A reader in another apartment holds the object (a proxy) while the
        // page's window goes; so does this thread (the object itself).
        HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::string remoteName;
        std::atomic<bool> called{false}, readerDone{false};
        HRESULT remoteAfter[sizeof kMethods / sizeof kMethods[0]] = {};
        std::thread reader([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                ComPtr<IAccessible> remote;
                AccessibleObjectFromWindow(meterWnd, OBJID_CLIENT, kIidAccessible, remote.Out());
                if (remote) remoteName = NameOf(remote, 2);
                SetEvent(held);
                WaitForSingleObject(gone, 10000);
                for (size_t i = 0; remote && i < sizeof kMethods / sizeof kMethods[0]; ++i)
                    remoteAfter[i] = kMethods[i].call(remote, Child(1));
                called = true;
                WaitForSingleObject(letGo, 10000);
            }
            CoUninitialize();
            readerDone = true;
        });
        CHECK(PumpUntil([&] { return WaitForSingleObject(held, 0) == WAIT_OBJECT_0; }, 10000));
        CHECK(remoteName == "Right");
        p.Close();
        CHECK(!IsWindow(meterWnd));
        SetEvent(gone);
        // Pumped meanwhile: were the proxy still connected, its calls would come here.
        CHECK(PumpUntil([&] { return called.load(); }, 10000));
        for (size_t i = 0; i < sizeof kMethods / sizeof kMethods[0]; ++i) {
            const std::string method = kMethods[i].name, answer = Text(remoteAfter[i], nullptr);
            CAPTURE(method);
            CAPTURE(answer);
            // Wine's proxies answer a disconnected object's calls with RPC_S_UNKNOWN_IF.
            CHECK((remoteAfter[i] == RPC_E_DISCONNECTED || remoteAfter[i] == CO_E_OBJNOTCONNECTED ||
                   remoteAfter[i] == HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF)));
            CHECK(kMethods[i].call(meter, Child(1)) == CO_E_OBJNOTCONNECTED);
        }
        // With the filter gone too, the client's reference alone keeps the
        // module; once it goes, the object goes, though the remote reader
        // still holds its proxy: the disconnection let go of the stub's references.
        p.filter.Reset();
        CoFreeUnusedLibraries();
        CHECK(ModuleCanUnloadNow() == S_FALSE);
        CHECK(meter->Release() == 0);
        meter.p = nullptr;
        CHECK(ModuleCanUnloadNow() == S_OK);
        SetEvent(letGo);
        CHECK(PumpUntil([&] { return readerDone.load(); }, 10000));
        reader.join();
        CloseHandle(held);
        CloseHandle(gone);
        CloseHandle(letGo);
    }
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}
