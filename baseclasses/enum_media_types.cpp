#include "enum_media_types.h"

#include <new>

#include "base_pin.h"
#include "media_type.h"

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pCopyFrom)
    : CUnknown(L"CEnumMediaTypes", nullptr), m_pPin(pPin), m_position(pCopyFrom ? pCopyFrom->m_position : 0),
      m_version(pCopyFrom ? pCopyFrom->m_version : pPin->GetMediaTypeVersion()) {
    m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumMediaTypes) return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool CEnumMediaTypes::OutOfSync() const { return m_version != m_pPin->GetMediaTypeVersion(); }

STDMETHODIMP CEnumMediaTypes::Next(ULONG cTypes, AM_MEDIA_TYPE** ppTypes, ULONG* pcFetched) {
    if (!ppTypes) return E_POINTER;
    if (cTypes > 1 && !pcFetched) return E_INVALIDARG;
    if (pcFetched) *pcFetched = 0;
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < cTypes) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_position, &mt) != S_OK) break;
        AM_MEDIA_TYPE* p = CreateMediaType(&mt);
        if (!p) break;
        ppTypes[fetched++] = p;
        m_position++;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == cTypes ? S_OK : S_FALSE;
}

// Skipping past the end leaves the enumeration at its end, as the platform's
// media type enumerators do (unlike its pin enumerators, which stay put).
STDMETHODIMP CEnumMediaTypes::Skip(ULONG cTypes) {
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    while (cTypes--) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_position, &mt) != S_OK) return S_FALSE;
        m_position++;
    }
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
    m_position = 0;
    m_version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    if (!*ppEnum) return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}
