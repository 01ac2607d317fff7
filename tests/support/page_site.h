// A property page's site as the frame around it plays it: it answers what a
// page asks of its frame, records the status changes the page reports, and
// counts its references, so a test sees that the page let go of it.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <vector>

namespace velnor_test {

class FakeSite : public IPropertyPageSite {
public:
    virtual ~FakeSite() = default;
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
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_cRef); }  // lives on the stack
    STDMETHODIMP OnStatusChange(DWORD flags) override {
        statusChanges.push_back(flags);
        return S_OK;
    }
    STDMETHODIMP GetLocaleID(LCID* p) override {
        if (!p) return E_POINTER;
        *p = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
    LONG Refs() const { return m_cRef; }
    std::vector<DWORD> statusChanges;

private:
    volatile LONG m_cRef = 1;
};

}  // namespace velnor_test
