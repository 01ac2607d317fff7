// Velnor's filter class opened up by a test's own subclass: made as the class
// factory makes one and held once for the test, which releases it through
// NonDelegatingRelease.
#pragma once

#include <windows.h>

#include <doctest.h>

#include "sf_plugin.h"

namespace velnor_test {

template <class Derived>
class HeldPlugIn : public CSfPlugIn {
public:
    static Derived* Create() {
        HRESULT hr = S_OK;
        auto* p = new Derived(&hr);
        REQUIRE(SUCCEEDED(hr));
        p->NonDelegatingAddRef();
        return p;
    }
    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }

protected:
    HeldPlugIn(const wchar_t* name, HRESULT* phr) : CSfPlugIn(name, nullptr, phr) {}
};

}  // namespace velnor_test
