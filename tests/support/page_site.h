// A property page's site as the frame around it plays it: it answers what a
// page asks of its frame, records the status changes the page reports, and
// counts its references, so a test sees that the page let go of it.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <vector>

#include "stack_object.h"

namespace velnor_test {

class FakeSite : public StackObject<IPropertyPageSite> {
public:
    FakeSite() : StackObject(IID_IPropertyPageSite) {}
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
    std::vector<DWORD> statusChanges;
};

}  // namespace velnor_test
