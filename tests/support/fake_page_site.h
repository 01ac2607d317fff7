// A property page's site as the frame around it plays it: it answers what a
// page asks of its frame as the player's site does, records the status
// changes the page reports, and counts its references, so a test sees that
// the page let go of it.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <vector>

#include "host/page_site.h"
#include "stack_object.h"

namespace velnor_test {

class FakeSite : public velnor_host::FramelessPageSite<StackObject<IPropertyPageSite>> {
public:
    FakeSite() : FramelessPageSite(IID_IPropertyPageSite) {}
    STDMETHODIMP OnStatusChange(DWORD flags) override {
        statusChanges.push_back(flags);
        return S_OK;
    }
    std::vector<DWORD> statusChanges;
};

}  // namespace velnor_test
