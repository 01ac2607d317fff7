// COM for a test's thread, an owning interface pointer, and an outer object
// for aggregation that counts its references.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <doctest.h>

namespace velnor_test {

// COM on this thread for the scope's lifetime (the multithreaded apartment
// unless told otherwise).
class ComScope {
public:
    explicit ComScope(DWORD model = COINIT_MULTITHREADED) {
        REQUIRE(SUCCEEDED(CoInitializeEx(nullptr, model)));
    }
    ~ComScope() { CoUninitialize(); }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
};

template <class T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    explicit ComPtr(T* q) : p(q) {}  // adopts a reference already counted
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { Reset(); }
    void Reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T** operator&() {
        Reset();
        return &p;
    }
    T* operator->() const { return p; }
    operator T*() const { return p; }
    void** Out() { return reinterpret_cast<void**>(&*this); }
};

// An outer unknown that answers only IID_IUnknown and counts its references,
// so a test sees what an aggregated object does to its outer's count.
struct OuterUnknown : IUnknown {
    LONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
};

}  // namespace velnor_test
