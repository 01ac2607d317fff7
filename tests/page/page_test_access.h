// What the page tests may see of a page linked into the test program: its
// window and its GDI objects.
#pragma once

#include <windows.h>

#include <vector>

#include "sf_plugin_prop_page.h"

struct PropPageTestAccess {
    static CSfPlugInPropPage* Impl(IPropertyPage* p) { return static_cast<CSfPlugInPropPage*>(p); }
    static HWND Window(IPropertyPage* p) { return Impl(p)->m_Dlg; }
    static HBITMAP Offscreen(IPropertyPage* p) { return Impl(p)->m_hbmOffscreen; }
    static RECT Meter(IPropertyPage* p) { return Impl(p)->m_rcMeter; }
    static std::vector<HGDIOBJ> GdiObjects(IPropertyPage* p) {
        CSfPlugInPropPage* i = Impl(p);
        return {i->m_hdcOffscreen, i->m_hbmOffscreen, i->m_hbmFace, i->m_hdcFace, i->m_hbmPanel, i->m_hdcPanel,
                i->m_hPen};
    }
};
