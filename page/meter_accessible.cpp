/*
 * Keeps screen readers informed about the meter and the slider by turning levels and adjustments
 * into text held in one accessible object per control. Attach creates the objects and hooks the
 * control windows, whose ControlProc hands the object out on WM_GETOBJECT. Tick passes levels to
 * ShowLevels at a limited rate, while ShowAdjust stores its text at once. Both raise an event only
 * when SetValue reports a change.
 */
#include "meter_accessible.h"

#include <commctrl.h>
#include <oleacc.h>

#include <cstring>
#include <new>

#include "control_accessible.h"
#include "meter_scale.h"
#include "sf_plugin_prop_page.h"

namespace {
constexpr UINT_PTR kSubclassId = 0x5646;  // one subclass of ours per control

// A meter is a read-only indicator of a level, which is how screen readers
// treat ROLE_SYSTEM_INDICATOR; a progress bar would promise a task's 0 to
// 100 % and be announced with beeps as it "progresses".
const AccessibleElement kMeterElements[] = {
    {L"Meters", ROLE_SYSTEM_GROUPING, FALSE},
    {L"Left", ROLE_SYSTEM_INDICATOR, TRUE},
    {L"Right", ROLE_SYSTEM_INDICATOR, TRUE},
};
const AccessibleElement kSliderElements[] = {
    {L"Adjust", ROLE_SYSTEM_SLIDER, TRUE},
};
}  // namespace

// A label without the expected prefix is used whole. A small positive adjustment whose figure
// already reads "0.0 dB" stays unsigned.
void FormatAdjustValue(double adjust, char (&text)[24]) {
    char label[40];
    FormatAdjustLabel(adjust, label);
    constexpr char kPrefix[] = "Adjust: ";
    const char* pFigure = std::strncmp(label, kPrefix, sizeof kPrefix - 1) == 0 ? label + sizeof kPrefix - 1 : label;
    // The label's figure carries no plus sign; a figure of zero takes none.
    const bool bPlus = adjust > 0.0 && pFigure[0] != '+' && std::strcmp(pFigure, "0.0 dB") != 0;
    // The sign and the figure share the 24 bytes: after a plus the figure gets 23, terminator
    // included, and a longer one is cut short.
    lstrcpynA(text, bPlus ? "+" : "", sizeof text);
    lstrcpynA(text + (bPlus ? 1 : 0), pFigure, static_cast<int>(sizeof text) - (bPlus ? 1 : 0));
}

CPageAccessibility* CPageAccessibility::Attach(HWND hwndMeter, HWND hwndSlider) {
    CPageAccessibility* pAccess = new (std::nothrow) CPageAccessibility();
    if (!pAccess) return nullptr;
    if (hwndMeter) {
        pAccess->m_pMeter = Subclass(hwndMeter, kMeterElements, ARRAYSIZE(kMeterElements));
        if (pAccess->m_pMeter)
            for (LONG child = 1; child < LONG(ARRAYSIZE(kMeterElements)); ++child)
                pAccess->m_pMeter->SetValue(child, "rest");
    }
    if (hwndSlider) {
        pAccess->m_pSlider = Subclass(hwndSlider, kSliderElements, ARRAYSIZE(kSliderElements));
        char text[24];
        // The slider counts tenths of a dB, so position 35 is 3.5 dB.
        FormatAdjustValue(SendMessageW(hwndSlider, TBM_GETPOS, 0, 0) / 10.0, text);
        if (pAccess->m_pSlider) pAccess->m_pSlider->SetValue(CHILDID_SELF, text);
    }
    return pAccess;
}

// Drops only the page's references; an object whose control still exists lives on through the
// subclass's reference.
CPageAccessibility::~CPageAccessibility() {
    if (m_pMeter) m_pMeter->Release();
    if (m_pSlider) m_pSlider->Release();
}

CControlAccessible* CPageAccessibility::Subclass(HWND hwnd, const AccessibleElement* pElements, LONG cRows) {
    CControlAccessible* pObject = CControlAccessible::Create(hwnd, pElements, cRows);
    if (!pObject) return nullptr;
    // The control's own reference, let go when its window is destroyed.
    if (!SetWindowSubclass(hwnd, ControlProc, kSubclassId, reinterpret_cast<DWORD_PTR>(pObject))) {
        pObject->Release();
        return nullptr;
    }
    // Create's reference passes to the caller; this second one belongs to the subclass.
    pObject->AddRef();
    return pObject;
}

LRESULT CALLBACK CPageAccessibility::ControlProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                                 UINT_PTR uIdSubclass, DWORD_PTR dwRefData) {
    CControlAccessible* pObject = reinterpret_cast<CControlAccessible*>(dwRefData);
    // The object id arrives as a 32-bit value in a wider lParam.
    if (uMsg == WM_GETOBJECT && static_cast<DWORD>(lParam) == static_cast<DWORD>(OBJID_CLIENT) &&
        SUCCEEDED(pObject->Connected()))
        return LresultFromObject(__uuidof(IAccessible), wParam, static_cast<IAccessible*>(pObject));
    // The subclass goes before its reference, so no later message can reach a released object
    // through dwRefData.
    if (uMsg == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, ControlProc, uIdSubclass);
        pObject->Disconnect();
        pObject->Release();
    }
    return DefSubclassProc(hwnd, uMsg, wParam, lParam);
}

void CPageAccessibility::Tick(ISfPlugInProp* pProp) {
    if (!m_pMeter) return;
    const DWORD now = GetTickCount();
    // The unsigned difference stays right when the tick count wraps. m_bSampled lets the first
    // call through, when m_sampledAt means nothing yet.
    if (m_bSampled && now - m_sampledAt < kSampleMs) return;
    // Without pProp the zeros remain and read as "rest".
    double levels[2] = {0.0, 0.0};
    if (pProp) pProp->GetLevels(&levels[0], &levels[1]);
    ShowLevels(levels);
}

void CPageAccessibility::ShowLevels(const double (&levels)[2]) {
    if (!m_pMeter) return;
    // Restarts the interval, so the next Tick waits a full kSampleMs after a direct call too.
    m_bSampled = TRUE;
    m_sampledAt = GetTickCount();
    for (LONG child = 1; child <= 2; ++child) {
        char text[kReadingTextBytes];
        // A level of 0.1 gives 20 * log10(2 * 0.12589), shown as "-12.0 dB".
        FormatReadingText(LevelToReading(levels[child - 1]), text);
        if (m_pMeter->SetValue(child, text))
            NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, m_pMeter->Window(), OBJID_CLIENT, child);
    }
}

void CPageAccessibility::ShowAdjust(double adjust) {
    if (!m_pSlider) return;
    char text[24];
    FormatAdjustValue(adjust, text);
    if (m_pSlider->SetValue(CHILDID_SELF, text))
        NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, m_pSlider->Window(), OBJID_CLIENT, CHILDID_SELF);
}

// The references stay held until the destructor. ControlProc disconnects the same objects again
// when their windows are destroyed.
void CPageAccessibility::Disconnect() {
    if (m_pMeter) m_pMeter->Disconnect();
    if (m_pSlider) m_pSlider->Disconnect();
}
