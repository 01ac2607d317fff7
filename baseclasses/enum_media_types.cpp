#include "enum_media_types.h"

#include "base_pin.h"
#include "media_type.h"

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pCopyFrom)
    : CEnumBase(L"CEnumMediaTypes", pPin, pCopyFrom) {}

LONG CEnumMediaTypes::VersionOf(CBasePin* pPin) { return pPin->GetMediaTypeVersion(); }
IUnknown* CEnumMediaTypes::HolderOf(CBasePin* pPin) { return static_cast<IPin*>(pPin); }

bool CEnumMediaTypes::FetchAt(int position, AM_MEDIA_TYPE** ppType) {
    CMediaType mt;
    if (m_pSource->GetMediaType(position, &mt) != S_OK) return false;
    *ppType = CreateMediaType(&mt);
    return *ppType != nullptr;
}

// Skipping past the end leaves the enumeration at its end, as the platform's
// media type enumerators do (unlike its pin enumerators, which stay put).
STDMETHODIMP CEnumMediaTypes::Skip(ULONG cTypes) {
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    while (cTypes--) {
        CMediaType mt;
        if (m_pSource->GetMediaType(m_position, &mt) != S_OK) return S_FALSE;
        m_position++;
    }
    return S_OK;
}
