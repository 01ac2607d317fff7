// CEnumMediaTypes: IEnumMediaTypes over a pin's GetMediaType list. Holds a
// reference on the pin (and so on its filter) while it lives.
#pragma once

#include "enum_base.h"

class CBasePin;

class CEnumMediaTypes : public CEnumBase<CEnumMediaTypes, IEnumMediaTypes, AM_MEDIA_TYPE*, CBasePin> {
public:
    CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pCopyFrom);

    STDMETHODIMP Skip(ULONG cTypes) override;

private:
    friend CEnumBase;
    static LONG VersionOf(CBasePin* pPin);
    static IUnknown* HolderOf(CBasePin* pPin);
    bool FetchAt(int position, AM_MEDIA_TYPE** ppType);
};
