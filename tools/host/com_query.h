// QueryInterface for the player's small COM objects: each is one interface
// (with the interfaces it derives from) and IUnknown, nothing else.
#pragma once

#include <windows.h>

#include <initializer_list>

namespace velnor_host {

// `self` for IUnknown and every IID in `iids`, with a reference added.
template <class I>
HRESULT QuerySingleInterface(I* self, REFIID riid, void** ppv, std::initializer_list<const IID*> iids) {
    if (!ppv) return E_POINTER;
    bool known = riid == IID_IUnknown;
    for (const IID* iid : iids) known = known || riid == *iid;
    if (!known) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = self;
    self->AddRef();
    return S_OK;
}

}  // namespace velnor_host
