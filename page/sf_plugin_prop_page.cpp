#include "sf_plugin_prop_page.h"

#include <commctrl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "meter_accessible.h"
#include "module_instance.h"
#include "resource.h"

namespace {
constexpr UINT_PTR kTimerId = 0;
constexpr UINT kFirstTickMs = 30;
constexpr UINT kTickMs = 15;
// Ticks in a row that must find the levels unchanged before the timer may
// stop (about a quarter of a second). A buffer short enough to carry one
// snapshot always holds its levels, so resting at once on a live stream
// would trade each tick for a wake-up at every buffer.
constexpr int kStillTicksToRest = 16;
constexpr int kSliderMin = -120;  // tenths of a dB
constexpr int kSliderMax = 120;
constexpr int kSliderPageSize = 1;  // tenths of a dB: Page keys step as the arrows do
constexpr char kHelpFileName[] = "RADIDE.HLP";
// Registered rather than private: a message that outlives its window means
// nothing to a window that later gets its handle.
constexpr wchar_t kWakeMessageName[] = L"Velnor.LevelsMayMove";
constexpr int kHelpPathBytes = 260;
// Dialog units between the panel and the slider under it, and at least
// between the slider and the dialog's bottom edge.
constexpr int kPanelGapDu = 4;
constexpr int kBottomMarginDu = 6;
// Sent to a top-level window that moved to a monitor of another DPI, and to
// each child window of a per-monitor (v2) aware process after its parent.
constexpr UINT kWmDpiChanged = 0x02E0;
constexpr UINT kWmDpiChangedAfterParent = 0x02E3;

RECT RectInParent(HWND hwnd, HWND parent) {
    RECT rc = {};
    GetWindowRect(hwnd, &rc);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

// Moves a child window to a new top edge, and to a new height if not negative.
void MoveTo(HWND hwnd, HWND parent, int top, int height = -1) {
    if (!hwnd) return;
    const RECT rc = RectInParent(hwnd, parent);
    if (height < 0) height = rc.bottom - rc.top;
    if (top == rc.top && height == rc.bottom - rc.top) return;
    MoveWindow(hwnd, rc.left, top, rc.right - rc.left, height, TRUE);
}

int UnitsToPixelsY(HWND dialog, int units) {
    RECT rc = {0, 0, 0, units};
    MapDialogRect(dialog, &rc);
    return rc.bottom;
}

// The dialog template's height in dialog units: the size the page reports,
// and so the page area a frame gives it, whatever size the window has.
int TemplateHeightDu(int dialogId) {
    HRSRC hRes = FindResourceW(g_hInst, MAKEINTRESOURCEW(dialogId), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    const auto* pTemplate = hRes ? static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(g_hInst, hRes))) : nullptr;
    return pTemplate ? pTemplate->cy : 0;
}
}  // namespace

void GetHelpFilePath(char* pBuffer, int cbBuffer) {
    if (!pBuffer || cbBuffer <= 0) return;
    DWORD n = GetModuleFileNameA(g_hInst, pBuffer, static_cast<DWORD>(cbBuffer));
    // A path cut at the buffer's end may come back without its terminator.
    if (n >= static_cast<DWORD>(cbBuffer)) n = static_cast<DWORD>(cbBuffer) - 1;
    pBuffer[n] = '\0';
    char* pName = pBuffer;
    for (char* p = pBuffer; *p; ++p)
        if (*p == ':' || *p == '\\') pName = p + 1;
    lstrcpynA(pName, kHelpFileName, cbBuffer - static_cast<int>(pName - pBuffer));
}

void FormatAdjustLabel(double adjust, char (&text)[40]) {
    // The stored value is not necessarily clamped (a per-user default is
    // taken as it stands), so every double must give a text that fits.
    if (std::isnan(adjust)) {
        lstrcpynA(text, "Adjust: NaN dB", sizeof text);
        return;
    }
    if (std::isinf(adjust)) {
        lstrcpynA(text, adjust > 0 ? "Adjust: +inf dB" : "Adjust: -inf dB", sizeof text);
        return;
    }
    const int n = std::snprintf(text, sizeof text, "Adjust: %.1f dB", adjust);
    if (n < 0 || n >= static_cast<int>(sizeof text)) std::snprintf(text, sizeof text, "Adjust: %.3g dB", adjust);
    // Negative values that round to zero (and -0 itself) keep their sign in
    // printf; a zero reads as zero.
    if (std::strcmp(text, "Adjust: -0.0 dB") == 0) lstrcpynA(text, "Adjust: 0.0 dB", sizeof text);
}

int AdjustToSliderPos(double adjust) {
    // Converting an out-of-range double to int is undefined; the trackbar
    // would clamp to its range anyway.
    const double pos = adjust * 10.0;
    if (std::isnan(pos)) return 0;
    if (pos >= kSliderMax) return kSliderMax;
    if (pos <= kSliderMin) return kSliderMin;
    return static_cast<int>(pos);  // truncation toward zero
}

CUnknown* WINAPI CSfPlugInPropPage::CreateInstance(IUnknown* pUnkOuter, HRESULT* phr) {
    CSfPlugInPropPage* pPage = new (std::nothrow) CSfPlugInPropPage(pUnkOuter);
    if (!pPage) {
        if (phr) *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    return pPage;
}

CSfPlugInPropPage::CSfPlugInPropPage(IUnknown* pUnkOuter)
    : CBasePropertyPage(L"Velnor Property Page", pUnkOuter, IDD_METER_PAGE, IDS_PAGE_TITLE),
      m_pProp(nullptr),
      m_pWatch(nullptr),
      m_wakeMessage(RegisterWindowMessageW(kWakeMessageName)),
      m_hdcOffscreen(nullptr),
      m_hbmOffscreen(nullptr),
      m_hbmFace(nullptr),
      m_hdcFace(nullptr),
      m_sizeFace(),
      m_hPen(nullptr),
      m_hbmPanel(nullptr),
      m_hdcPanel(nullptr),
      m_rcMeter(),
      m_geometry(MeterGeometryAt(100)),
      m_hwndMeter(nullptr),
      m_hbmShown(nullptr),
      m_hbmHeld(nullptr),
      m_bMeterHooked(FALSE),
      m_hbmDefault(nullptr),
      m_hwndSlider(nullptr),
      m_sliderHeight(0),
      m_adjustShown(0.0),
      m_sliderPosShown(0),
      m_needlesDrawn(),
      m_bNeedlesDrawn(FALSE),
      m_bTickRate(FALSE),
      m_levelsShown(),
      m_stillTicks(0),
      m_bResting(FALSE),
      m_pAccess(nullptr) {}

CSfPlugInPropPage::~CSfPlugInPropPage() {
    // The base has already destroyed any window and disconnected.
    DestroyPanelGraphics();
    DetachAccessibility(FALSE);
}

void CSfPlugInPropPage::DetachAccessibility(BOOL bOwnThread) {
    if (!m_pAccess) return;
    if (bOwnThread) m_pAccess->Disconnect();
    delete m_pAccess;
    m_pAccess = nullptr;
}

// The title and size are the base's; the help file sits beside the module.
HRESULT CSfPlugInPropPage::GetPageHelp(LPOLESTR* ppHelpFile, DWORD* pHelpContext) {
    // One block: the wide path in the first half, its ANSI source in the second.
    constexpr size_t kHelpBlockBytes = 1040;
    BYTE* pHelp = static_cast<BYTE*>(CoTaskMemAlloc(kHelpBlockBytes));
    if (!pHelp) return E_OUTOFMEMORY;
    char* pAnsi = reinterpret_cast<char*>(pHelp + kHelpBlockBytes / 2);
    LPOLESTR pWide = reinterpret_cast<LPOLESTR>(pHelp);
    GetHelpFilePath(pAnsi, kHelpPathBytes);
    if (MultiByteToWideChar(CP_ACP, 0, pAnsi, -1, pWide, kHelpPathBytes) == 0) pWide[0] = L'\0';
    *ppHelpFile = pWide;
    *pHelpContext = 1;
    return S_OK;
}

HRESULT CSfPlugInPropPage::OnConnect(IUnknown* pUnknown) {
    if (!pUnknown) return E_POINTER;
    if (m_pProp) OnDisconnect();
    void* pv = nullptr;
    if (FAILED(pUnknown->QueryInterface(IID_ISfPlugInProp, &pv)) || !pv) return E_NOINTERFACE;
    m_pProp = static_cast<ISfPlugInProp*>(pv);
    pv = nullptr;
    if (SUCCEEDED(pUnknown->QueryInterface(IID_ISfLevelWatch, &pv)) && pv) m_pWatch = static_cast<ISfLevelWatch*>(pv);
    if (m_Dlg) {
        m_pProp->SetNotifyWindow(m_Dlg, IDC_FILTER_NOTIFY);
        UpdateControls(0);
        Wake(m_Dlg);
    }
    return S_OK;
}

HRESULT CSfPlugInPropPage::OnDisconnect() {
    if (!m_pProp) return E_UNEXPECTED;
    if (m_Dlg) ForgetWindow(m_Dlg);
    if (m_pWatch) {
        m_pWatch->Release();
        m_pWatch = nullptr;
    }
    m_pProp->Release();
    m_pProp = nullptr;
    // Nothing watches the levels for an unconnected page.
    if (m_Dlg) Wake(m_Dlg);
    return S_OK;
}

INT_PTR CSfPlugInPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == m_wakeMessage && uMsg != 0) {
        Wake(hwnd);
        return TRUE;
    }
    switch (uMsg) {
    case WM_INITDIALOG:
        OnInitDialog(hwnd);
        return TRUE;

    case WM_TIMER:
        OnTick(hwnd);
        return TRUE;

    case WM_PAINT:
        // The picture is kept up to date by the ticks; only a window shown
        // before its first tick has no needles in it yet.
        if (!m_bNeedlesDrawn) RefreshMeters(hwnd);
        DefWindowProcW(hwnd, WM_PAINT, wParam, lParam);  // validates: ends the paint cycle
        return TRUE;

    case WM_HSCROLL:
        OnSliderScroll(reinterpret_cast<HWND>(lParam));
        return TRUE;

    case WM_COMMAND:
        if (m_pProp) UpdateControls(LOWORD(wParam));
        Wake(hwnd);  // a new format or loaded parameters: look again
        return TRUE;

    case WM_CTLCOLORSTATIC:
        // The meter's picture covers the whole control, so its brush is never
        // painted; answering at once spares each frame the default (themed)
        // dialog background lookup.
        if (GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_METER)
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        return FALSE;

    case WM_VSCROLL:
    case WM_HELP:
        return TRUE;

    case kWmDpiChanged:
        // The new DPI comes with the message (x in the low word, y in the
        // high; they are the same).
        OnDpiChanged(hwnd, LOWORD(wParam));
        return TRUE;

    case kWmDpiChangedAfterParent:
        OnDpiChanged(hwnd, WindowDpi(hwnd));
        return TRUE;

    case WM_DESTROY:
        OnDestroyDialog(hwnd);
        return FALSE;

    default:
        return OnMeterRequest(uMsg, lParam);
    }
}

void CSfPlugInPropPage::OnInitDialog(HWND hwnd) {
    m_Dlg = hwnd;
    // The frame's dialog manager tabs into a child dialog only when it is a
    // control parent; without this the slider is out of Tab's reach.
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
    if (m_pProp) m_pProp->SetNotifyWindow(hwnd, IDC_FILTER_NOTIFY);
    InitPanel();
    DetachAccessibility(TRUE);  // a page that missed its window's end
    m_pAccess = CPageAccessibility::Attach(GetDlgItem(hwnd, IDC_METER), m_hwndSlider);
    // After the accessible side, so that the hook is the first to see a paint.
    HookMeter();
    UpdateControls(0);
    SetTimer(hwnd, kTimerId, kFirstTickMs, nullptr);
    m_bTickRate = FALSE;
    m_bResting = FALSE;
    m_stillTicks = 0;
}

void CSfPlugInPropPage::OnTick(HWND hwnd) {
    // A tick left in the queue as the timer stopped: nothing has moved.
    if (m_bResting) return;
    // The one timer, re-armed at 15 ms by the first 30 ms tick; once is
    // enough (each SetTimer is a round trip to the window server).
    if (!m_bTickRate) m_bTickRate = SetTimer(hwnd, kTimerId, kTickMs, nullptr) != 0;
    // SetAdjust by the host posts no notice: follow the value the filter
    // holds, so the next slider step starts from it.
    double adjust = 0.0;
    if (m_pProp && m_hwndSlider && SUCCEEDED(m_pProp->GetAdjust(&adjust)) &&
        (std::memcmp(&adjust, &m_adjustShown, sizeof adjust) != 0 ||
         m_sliderPosShown != AdjustToSliderPos(adjust)))
        UpdateControls(0);
    // Drawn here rather than in a paint: whether anything is to be repainted
    // depends on where the needles now stand.
    const double before[2] = {m_levelsShown[0], m_levelsShown[1]};
    RefreshMeters(hwnd);
    m_stillTicks = std::memcmp(before, m_levelsShown, sizeof before) == 0 ? m_stillTicks + 1 : 0;
    if (m_pAccess) m_pAccess->Tick(m_pProp);
    if (m_stillTicks >= kStillTicksToRest) RestIfStill(hwnd);
}

void CSfPlugInPropPage::RestIfStill(HWND hwnd) {
    // Levels that stand still draw the same picture on every tick, and a
    // tick costs the process a few round trips to the window server (Wine)
    // even when it draws nothing. The object answers S_OK only for the
    // levels just drawn, and only if its clock cannot move them before its
    // next buffer; it then posts the message at the first buffer that reads
    // otherwise, a change of the adjustment, or the end of streaming.
    if (!m_pWatch || !m_wakeMessage ||
        m_pWatch->WatchLevels(hwnd, m_wakeMessage, m_levelsShown[0], m_levelsShown[1]) != S_OK)
        return;
    KillTimer(hwnd, kTimerId);
    m_bResting = TRUE;
    m_bTickRate = FALSE;
    // The readings stand still too: they show these levels, not the last
    // ones sampled.
    if (m_pAccess) m_pAccess->ShowLevels(m_levelsShown);
}

void CSfPlugInPropPage::Wake(HWND hwnd) {
    if (!m_bResting || hwnd != m_Dlg) return;
    m_bResting = FALSE;
    m_stillTicks = 0;
    m_bTickRate = SetTimer(hwnd, kTimerId, kTickMs, nullptr) != 0;
    // At once: the change that woke the page is to be seen now, not a tick later.
    OnTick(hwnd);
}

void CSfPlugInPropPage::OnSliderScroll(HWND hwndCtl) {
    // Any window can send WM_HSCROLL naming any control with the slider's
    // id; only the page's own slider is read (a foreign window could also
    // block the page if its thread does not pump).
    if (!hwndCtl || hwndCtl != m_hwndSlider) return;
    const LRESULT pos = SendMessageW(hwndCtl, TBM_GETPOS, 0, 0);
    m_sliderPosShown = static_cast<int>(pos);
    if (m_pProp) m_pProp->SetAdjust(static_cast<int>(pos) / 10.0);
    // Unconnected, the thumb moves alone, and the slider says where it is.
    else if (m_pAccess) m_pAccess->ShowAdjust(static_cast<int>(pos) / 10.0);
    UpdateControls(IDC_ADJUST_SLIDER);
}

void CSfPlugInPropPage::ForgetWindow(HWND hwnd) {
    if (m_pProp) m_pProp->SetNotifyWindow(hwnd, 0);
    if (m_pWatch) m_pWatch->EndWatch(hwnd);
}

void CSfPlugInPropPage::OnDestroyDialog(HWND hwnd) {
    ForgetWindow(hwnd);
    m_bResting = FALSE;
    // The picture is taken back from the control before it is deleted.
    if (m_hwndMeter) ShowPicture(nullptr);
    DestroyPanelGraphics();
    DetachAccessibility(TRUE);
    m_hwndSlider = nullptr;
    m_sliderHeight = 0;
    m_bMeterHooked = FALSE;
    m_hbmHeld = nullptr;
    char helpPath[kHelpPathBytes];
    GetHelpFilePath(helpPath, sizeof helpPath);
    WinHelpA(hwnd, helpPath, HELP_QUIT, 0);
    m_Dlg = nullptr;
}

void CSfPlugInPropPage::OnDialogDetached(HWND hwnd) {
    ForgetWindow(hwnd);
    m_bResting = FALSE;
    DestroyPanelGraphics();
    DetachAccessibility(FALSE);  // the controls disconnect as they go
    m_hbmShown = nullptr;
    m_hbmHeld = nullptr;
    m_bMeterHooked = FALSE;
    m_hwndSlider = nullptr;
    m_sliderHeight = 0;
    m_Dlg = nullptr;
}

BOOL CSfPlugInPropPage::InitPanel() {
    m_hwndSlider = GetDlgItem(m_Dlg, IDC_ADJUST_SLIDER);
    if (HWND hwndSlider = m_hwndSlider) {
        SendMessageW(hwndSlider, TBM_SETRANGEMIN, FALSE, kSliderMin);
        SendMessageW(hwndSlider, TBM_SETRANGEMAX, TRUE, kSliderMax);
        SendMessageW(hwndSlider, TBM_SETTICFREQ, 1000, 0);
        // Page Up and Page Down step 1 dB, the arrows 0.1 dB.
        SendMessageW(hwndSlider, TBM_SETPAGESIZE, 0, kSliderPageSize);
        if (!m_pProp) {
            m_sliderPosShown = 0;
            SendMessageW(hwndSlider, TBM_SETPOS, TRUE, 0);
        }
    }
    CreatePanelGraphics(m_Dlg, WindowDpi(m_Dlg));
    LayoutControls(m_Dlg);
    return TRUE;
}

void CSfPlugInPropPage::LayoutControls(HWND hwnd) {
    // The panel is as large as its artwork, which follows the display's
    // scale in steps; the dialog units follow its font. The slider and the
    // label keep their places from the template across, and stand a fixed
    // gap under the panel, however large it came out.
    // The artwork's steps and the font's scale differ a little, so the
    // slider is cut, if need be, to end above the page area's bottom edge.
    if (!m_hwndSlider || IsRectEmpty(&m_rcMeter)) return;
    const RECT slider = RectInParent(m_hwndSlider, hwnd);
    // The template's height, kept from the first layout: a cut one would
    // otherwise stay cut after a change to a smaller scale.
    if (m_sliderHeight <= 0) m_sliderHeight = slider.bottom - slider.top;
    const int top = m_rcMeter.bottom + UnitsToPixelsY(hwnd, kPanelGapDu);
    const int bottom = UnitsToPixelsY(hwnd, TemplateHeightDu(m_DialogId)) - UnitsToPixelsY(hwnd, kBottomMarginDu);
    const int height = bottom - top < m_sliderHeight ? bottom - top : m_sliderHeight;
    MoveTo(m_hwndSlider, hwnd, top, height > 0 ? height : 0);
    // The label keeps its offset from the slider's top.
    if (HWND hwndLabel = GetDlgItem(hwnd, IDC_ADJUST_LABEL))
        MoveTo(hwndLabel, hwnd, RectInParent(hwndLabel, hwnd).top + top - slider.top);
}

void CSfPlugInPropPage::OnDpiChanged(HWND hwnd, int dpi) {
    if (hwnd != m_Dlg) return;
    if (m_hwndMeter) ShowPicture(nullptr);
    DestroyPanelGraphics();
    m_rcMeter = RECT{};
    CreatePanelGraphics(hwnd, dpi);
    LayoutControls(hwnd);
    RefreshMeters(hwnd);
}

BOOL CSfPlugInPropPage::UpdateControls(int controlId) {
    if (!m_pProp || !m_Dlg) return FALSE;
    if (controlId == IDC_FILTER_NOTIFY) controlId = 0;
    if (controlId != 0 && controlId != IDC_ADJUST_SLIDER) return TRUE;
    HWND hwndSlider = m_hwndSlider;
    if (!hwndSlider) return TRUE;

    double adjust = 0.0;
    m_pProp->GetAdjust(&adjust);
    // After the user moved the slider only the label follows, so the thumb
    // is never pulled away from under the user's hand.
    if (controlId == 0) {
        m_sliderPosShown = AdjustToSliderPos(adjust);
        SendMessageW(hwndSlider, TBM_SETPOS, TRUE, m_sliderPosShown);
    }
    char text[40];
    FormatAdjustLabel(adjust, text);
    SetDlgItemTextA(m_Dlg, IDC_ADJUST_LABEL, text);
    if (m_pAccess) m_pAccess->ShowAdjust(adjust);
    m_adjustShown = adjust;
    return TRUE;
}
