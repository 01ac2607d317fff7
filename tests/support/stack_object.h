// IUnknown for a test's own object of one interface that lives on the stack
// or in a fixture: it answers for IUnknown and that interface, and counts its
// references without ever deleting itself, so a test reads what a caller
// still holds.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace velnor_test {

template <class Interface>
class StackObject : public Interface {
public:
    explicit StackObject(REFIID iid) : m_iid(iid) {}
    virtual ~StackObject() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_cRef); }
    LONG Refs() const { return m_cRef; }

private:
    const IID& m_iid;
    volatile LONG m_cRef = 1;
};

}  // namespace velnor_test
