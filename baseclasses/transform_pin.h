// CTransformPin: what the transform filter's input and output pins share:
// the filter they belong to, found by their ids "In" and "Out", and the
// connection hooks passed on to it with the pin's direction.
#pragma once

#include "transform_filter.h"

template <class Base, PIN_DIRECTION Dir>
class CTransformPin : public Base {
public:
    HRESULT BreakConnect() override {
        m_pTransformFilter->BreakConnect(Dir);
        return Base::BreakConnect();
    }

    HRESULT CompleteConnect(IPin* pReceivePin) override {
        HRESULT hr = m_pTransformFilter->CompleteConnect(Dir, pReceivePin);
        if (FAILED(hr)) return hr;
        return Base::CompleteConnect(pReceivePin);
    }

    HRESULT SetMediaType(const CMediaType* pmt) override {
        HRESULT hr = Base::SetMediaType(pmt);
        if (FAILED(hr)) return hr;
        return m_pTransformFilter->SetMediaType(Dir, pmt);
    }

protected:
    CTransformPin(const wchar_t* pObjectName, CTransformFilter* pFilter, HRESULT* phr, const wchar_t* pName)
        : Base(pObjectName, pFilter, pFilter->FilterLock(), phr, pName, Dir == PINDIR_INPUT ? L"In" : L"Out"),
          m_pTransformFilter(pFilter) {}

    CTransformFilter* m_pTransformFilter;
};
