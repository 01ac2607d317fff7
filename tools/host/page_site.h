// The smallest property page site: the page runs inside a window of its
// host's with no frame around it, so there is no container and no locale to
// speak of.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include "com_query.h"

namespace velnor_host {

// What a frameless site answers a page, over any IUnknown that hands out
// IPropertyPageSite: the player's own below, a test's counting one.
template <class Unknown>
class FramelessPageSite : public Unknown {
public:
    using Unknown::Unknown;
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
};

// The player's: it lives on its owner's stack and outlives the page; its
// count is kept only so that the owner can check the page let go of it.
class PageSiteUnknown : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QuerySingleInterface<IPropertyPageSite>(this, riid, ppv, {&IID_IPropertyPageSite});
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&m_refs)); }
    LONG Refs() const { return m_refs; }

private:
    volatile LONG m_refs = 0;
};

using PageSite = FramelessPageSite<PageSiteUnknown>;

}  // namespace velnor_host
