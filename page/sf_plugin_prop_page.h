// CSfPlugInPropPage: the meter panel property page. Two needle meters drawn
// from ISfPlugInProp::GetLevels about every 15 ms while they can move, and
// the adjustment slider with its label.
#pragma once

#include <windows.h>

#include <velnor/velnor.h>

#include "meter_scale.h"
#include "property_page.h"

class CPageAccessibility;

class CSfPlugInPropPage : public CBasePropertyPage {
public:
    // Creation function of the page's factory template row.
    static CUnknown* WINAPI CreateInstance(IUnknown* pUnkOuter, HRESULT* phr);

    HRESULT GetPageHelp(LPOLESTR* ppHelpFile, DWORD* pHelpContext) override;

    HRESULT OnConnect(IUnknown* pUnknown) override;
    HRESULT OnDisconnect() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnDialogDetached(HWND hwnd) override;

    // Slider set-up, then the panel graphics. Always TRUE.
    virtual BOOL InitPanel();
    // Refreshes slider (control id 0 or IDC_FILTER_NOTIFY) and label (also
    // for the slider's id). FALSE when not connected or without a window.
    virtual BOOL UpdateControls(int controlId);

private:
    explicit CSfPlugInPropPage(IUnknown* pUnkOuter);
    ~CSfPlugInPropPage() override;

    // The dialog messages the page handles beyond a single line.
    void OnInitDialog(HWND hwnd);
    void OnTick(HWND hwnd);
    // Still levels stop the timer, where the object can tell when they may
    // move again; its message, or a notice, starts it again.
    void RestIfStill(HWND hwnd);
    void Wake(HWND hwnd);
    // The object no longer posts to hwnd: neither notices nor its wake.
    void ForgetWindow(HWND hwnd);
    void OnSliderScroll(HWND hwndCtl);
    void OnDestroyDialog(HWND hwnd);
    // The face and panel bitmaps drawn for the scale nearest to dpi, and
    // the geometry they were drawn with.
    void LoadArtwork(int dpi);
    void CreatePanelGraphics(HWND hwnd, int dpi);
    // The slider and its label under the panel, inside the page area.
    void LayoutControls(HWND hwnd);
    // Everything drawn for one DPI, drawn again for the window's new one.
    void OnDpiChanged(HWND hwnd, int dpi);
    // The levels now (rest when unconnected) into the picture, and into
    // m_levelsShown.
    void RefreshMeters(HWND hwnd);
    // What a tick changes on one face, if its needle moved: the area of its
    // old and new lines (erase) and of the new one alone (draw), both within
    // the face.
    struct FaceUpdate {
        RECT face;
        NeedleLine needle;
        bool moved;
        RECT erase;
        RECT draw;
    };
    // Redraws only the needles whose line differs from the one drawn, and
    // puts only the areas of their old and new lines on the screen.
    void PaintMeters(HWND hwnd, double level0, double level1);
    // The moved needles into the picture, over the face restored beneath.
    void DrawFaces(const FaceUpdate (&updates)[2]);
    // The moved needles' areas from the picture onto the meter control.
    void ShowChangedAreas(const FaceUpdate (&updates)[2]);
    // The face artwork back into rc of the picture (on the face at face).
    void RestoreFace(const RECT& rc, const RECT& face);
    void DestroyPanelGraphics();
    // The page paints the meter control from the picture itself, once the
    // control is hooked; FALSE if uMsg is not the hook's request.
    void HookMeter();
    // The picture selected into m_hdcOffscreen, or back out of it.
    void SelectPicture(BOOL bSelect);
    BOOL OnMeterRequest(UINT uMsg, LPARAM lParam);
    // Gives the meter control hbm to show (null: nothing). Of the image the
    // control hands back only the page's own is freed: the template's bitmap
    // or the control's copy of an earlier picture, never a host's bitmap.
    void ShowPicture(HBITMAP hbm);
    // The accessible objects go with the window; bOwnThread: on the window's
    // thread, where their clients can be cut off.
    void DetachAccessibility(BOOL bOwnThread);

    friend struct PropPageTestAccess;  // lets tests see the page's GDI objects

    ISfPlugInProp* m_pProp;
    // The same object's watch on its levels, if it has one.
    ISfLevelWatch* m_pWatch;
    // What it posts when still levels may move (0: none could be had).
    UINT m_wakeMessage;
    HDC m_hdcOffscreen;
    HBITMAP m_hbmOffscreen;
    HBITMAP m_hbmFace;
    HDC m_hdcFace;
    SIZE m_sizeFace;  // of m_hbmFace, in px
    // The needles' pen, selected into m_hdcOffscreen while it exists.
    HPEN m_hPen;
    HBITMAP m_hbmPanel;
    HDC m_hdcPanel;
    RECT m_rcMeter;
    // The scale the window's artwork was drawn for.
    MeterGeometry m_geometry;
    // The meter control, looked up once per window: GetDlgItem asks the
    // window manager for the dialog's children on every call.
    HWND m_hwndMeter;
    // What the meter control holds of the page's: the template's bitmap, the
    // picture, or the control's copy of it.
    HBITMAP m_hbmShown;
    // Once m_bMeterHooked: the image the control holds, whosever it is, as
    // the hook saw it given.
    HBITMAP m_hbmHeld;
    BOOL m_bMeterHooked;
    // The bitmap m_hdcOffscreen had before the picture, while the picture
    // is selected into it (kept there once the page paints the control).
    HGDIOBJ m_hbmDefault;
    // The dialog's own slider: the only control whose scrolling counts.
    HWND m_hwndSlider;
    // The slider's height as the template makes it, in px (0: not laid out).
    int m_sliderHeight;
    // The adjustment the label shows, to follow changes that come without a
    // notice (SetAdjust by the host).
    double m_adjustShown;
    // Where the page last put the thumb or was told the user moved it: the
    // trackbar reports every move of its user with WM_HSCROLL, and asking it
    // on every tick costs a round trip per subclass (Wine keeps a subclassed
    // control's chain in a window property held by the window server).
    int m_sliderPosShown;
    // The needle lines in the picture, once m_bNeedlesDrawn: a tick whose
    // lines are the same would redraw the same pixels.
    NeedleLine m_needlesDrawn[2];
    BOOL m_bNeedlesDrawn;
    // The timer runs at its 15 ms period (after its first, longer tick).
    BOOL m_bTickRate;
    // The levels of the last refresh, and how many ticks in a row found
    // them unchanged.
    double m_levelsShown[2];
    int m_stillTicks;
    // The timer is stopped: the object watches the levels for the page.
    BOOL m_bResting;
    // The meters and the slider to a screen reader, while there is a window.
    CPageAccessibility* m_pAccess;
};

// The DPI a window is drawn for: its own where the system has per-window
// DPI (looked up at run time), else its DC's.
int WindowDpi(HWND hwnd);

// The page's help file, "RADIDE.HLP" in the module's directory, as ANSI text
// in a buffer of cbBuffer bytes.
void GetHelpFilePath(char* pBuffer, int cbBuffer);

// The adjustment label for any stored value, always within 40 bytes with its
// terminator: "Adjust: %.1f dB", or a shorter form for values that would not
// fit. Exposed for tests.
void FormatAdjustLabel(double adjust, char (&text)[40]);

// Slider position for a stored adjustment: adjust * 10 truncated toward
// zero, held within the slider's range (NaN gives 0).
int AdjustToSliderPos(double adjust);
