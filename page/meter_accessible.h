// The page to a screen reader: the meter control answers as two read-only
// indicators, "Left" and "Right", whose values are the readings as the
// player's readout gives them ("rest", "-12.3 dB"); the slider as "Adjust",
// valued in dB ("+3.5 dB"). Values follow at most every kSampleMs, each
// change announced with EVENT_OBJECT_VALUECHANGE.
#pragma once

#include <windows.h>

#include <velnor/velnor.h>

class CControlAccessible;
struct AccessibleElement;

// The accessible side of one page window, owned by the page. Each control
// is subclassed to answer WM_GETOBJECT with its object, and holds its own
// reference on it until the control's window is destroyed.
class CPageAccessibility {
public:
    // Either control may be null. Null without memory.
    static CPageAccessibility* Attach(HWND hwndMeter, HWND hwndSlider);
    ~CPageAccessibility();

    // Meter readings: how often they follow the levels, ms. A screen reader
    // can speak four changes a second; the needles' 15 ms would be noise.
    static constexpr DWORD kSampleMs = 250;

    // Every tick of the page's timer; pProp may be null (needles at rest).
    void Tick(ISfPlugInProp* pProp);
    // The readings of these levels at once, as the page's timer stops.
    void ShowLevels(const double (&levels)[2]);
    // The adjustment the page shows.
    void ShowAdjust(double adjust);
    // The page's window goes: on its own thread, before the controls go.
    // Clients still holding an object get CO_E_OBJNOTCONNECTED (or, in
    // another apartment, RPC_E_DISCONNECTED) from then on.
    void Disconnect();

private:
    CPageAccessibility() = default;
    CPageAccessibility(const CPageAccessibility&) = delete;
    CPageAccessibility& operator=(const CPageAccessibility&) = delete;

    static CControlAccessible* Subclass(HWND hwnd, const AccessibleElement* pElements, LONG cRows);
    static LRESULT CALLBACK ControlProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR uIdSubclass,
                                        DWORD_PTR dwRefData);

    CControlAccessible* m_pMeter = nullptr;  // one reference each
    CControlAccessible* m_pSlider = nullptr;
    DWORD m_sampledAt = 0;
    BOOL m_bSampled = FALSE;
};

// The slider's value for a stored adjustment: the label's figure, signed
// ("+3.5 dB", "0.0 dB", "-12.0 dB"). Exposed for tests.
void FormatAdjustValue(double adjust, char (&text)[24]);
