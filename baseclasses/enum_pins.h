// CEnumPins: IEnumPins over a filter's GetPin list. Holds a reference on the
// filter while it lives.
#pragma once

#include "enum_base.h"

class CBaseFilter;

class CEnumPins : public CEnumBase<CEnumPins, IEnumPins, IPin*, CBaseFilter> {
public:
    CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopyFrom);

    STDMETHODIMP Skip(ULONG cPins) override;

private:
    friend CEnumBase;
    static LONG VersionOf(CBaseFilter* pFilter);
    static IUnknown* HolderOf(CBaseFilter* pFilter);
    bool FetchAt(int position, IPin** ppPin);
};
