// CEnumPins: IEnumPins over a filter's GetPin list. Holds a reference on the
// filter while it lives.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "unknown.h"

class CBaseFilter;

class CEnumPins : public CUnknown, public IEnumPins {
public:
    CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopyFrom);
    ~CEnumPins() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    bool OutOfSync() const;
    CBaseFilter* m_pFilter;
    int m_position;
    LONG m_version;
};
