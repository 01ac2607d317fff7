// CEnumBase: what IEnumPins and IEnumMediaTypes share. The position and the
// version of the list it was made against, the out-of-sync check, Next,
// Reset and Clone; each enumerator supplies how its list is read and how
// Skip treats the end. It holds a reference on the object whose list it
// walks while it lives.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <new>

#include "unknown.h"

// Derived provides:
//   static LONG VersionOf(Source*);       the list's version counter
//   static IUnknown* HolderOf(Source*);   what the enumerator keeps alive
//   bool FetchAt(int position, Item* pItem);   one item with a reference, or false past the end
//   Derived(Source*, const Derived* pCopyFrom);
template <class Derived, class Interface, class Item, class Source>
class CEnumBase : public CUnknown, public Interface {
public:
    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == __uuidof(Interface)) return GetInterface(static_cast<Interface*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Next(ULONG cItems, Item* pItems, ULONG* pcFetched) override {
        if (!pItems) return E_POINTER;
        if (cItems > 1 && !pcFetched) return E_INVALIDARG;
        if (pcFetched) *pcFetched = 0;
        if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        ULONG fetched = 0;
        while (fetched < cItems && static_cast<Derived*>(this)->FetchAt(m_position, &pItems[fetched])) {
            fetched++;
            m_position++;
        }
        if (pcFetched) *pcFetched = fetched;
        return fetched == cItems ? S_OK : S_FALSE;
    }

    STDMETHODIMP Reset() override {
        m_position = 0;
        m_version = Derived::VersionOf(m_pSource);
        return S_OK;
    }

    STDMETHODIMP Clone(Interface** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        *ppEnum = new (std::nothrow) Derived(m_pSource, static_cast<const Derived*>(this));
        if (!*ppEnum) return E_OUTOFMEMORY;
        (*ppEnum)->AddRef();
        return S_OK;
    }

protected:
    CEnumBase(const wchar_t* pName, Source* pSource, const CEnumBase* pCopyFrom)
        : CUnknown(pName, nullptr), m_pSource(pSource), m_position(pCopyFrom ? pCopyFrom->m_position : 0),
          m_version(pCopyFrom ? pCopyFrom->m_version : Derived::VersionOf(pSource)) {
        Derived::HolderOf(m_pSource)->AddRef();
    }
    ~CEnumBase() override { Derived::HolderOf(m_pSource)->Release(); }

    bool OutOfSync() const { return m_version != Derived::VersionOf(m_pSource); }

    Source* m_pSource;
    int m_position;
    LONG m_version;
};
