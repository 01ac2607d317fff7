// CUnknown: the non-delegating IUnknown every COM object of the module is
// built on, with aggregation, and the module-wide counts that decide
// DllCanUnloadNow.
#pragma once

#include <windows.h>
#include <unknwn.h>

// The inner unknown of an aggregatable object: its reference count and its
// interface map, never forwarded to an outer object.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Live objects (filters, pages, class factories, enumerators...) and server
// locks of the module.
namespace ModuleCounts {
void ObjectCreated();
void ObjectDestroyed();
LONG LiveObjects();
void Lock(BOOL fLock);
LONG Locks();
}  // namespace ModuleCounts

class CUnknown : public INonDelegatingUnknown {
public:
    CUnknown(const wchar_t* pName, IUnknown* pUnkOuter);
    virtual ~CUnknown();

    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // The unknown that the object's interfaces delegate to: the outer object
    // when aggregated, otherwise the object's own non-delegating unknown.
    IUnknown* GetOwner() const { return m_pUnkOwner; }

protected:
    const wchar_t* m_pName;
    IUnknown* m_pUnkOwner;  // weak: an aggregate never holds its outer object
    volatile LONG m_cRef;
};

// Hands out an interface pointer with one reference added.
HRESULT GetInterface(IUnknown* pUnk, void** ppv);

// Declares the three IUnknown methods of an interface sub-object as forwards
// to the owner unknown.
#define DECLARE_IUNKNOWN                                                            \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {                 \
        return GetOwner()->QueryInterface(riid, ppv);                               \
    }                                                                               \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }         \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
