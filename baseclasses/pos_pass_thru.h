// CPosPassThru: IMediaSeeking and IMediaPosition for an output pin, passed
// to the pin upstream of the filter's input pin. Aggregated into the output
// pin, so it shares the pin's identity and reference count.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <control.h>

#include "unknown.h"

// The methods of IMediaSeeking, declared in a class that implements them.
#define DECLARE_IMEDIASEEKING                                                                                \
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;                                             \
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;                                           \
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;                                            \
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;                                               \
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;                                                      \
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;                                            \
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;                                                \
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;                                                  \
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;                                                  \
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;                                            \
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,            \
                                   const GUID* pSourceFormat) override;                                      \
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)   \
        override;                                                                                            \
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;                                 \
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;                              \
    STDMETHODIMP SetRate(double dRate) override;                                                             \
    STDMETHODIMP GetRate(double* pdRate) override;                                                           \
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

class CPosPassThru : public CUnknown, public IMediaSeeking, public IMediaPosition {
public:
    CPosPassThru(const wchar_t* pName, IUnknown* pUnkOuter, IPin* pInputPin);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    DECLARE_IMEDIASEEKING

    // IDispatch: no type information.
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;

    // IMediaPosition: the upstream pin's own, else built on its IMediaSeeking
    // in media time (REFTIME is seconds, media time 100 ns units).
    STDMETHODIMP get_Duration(REFTIME* plength) override;
    STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
    STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
    STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
    STDMETHODIMP put_StopTime(REFTIME llTime) override;
    STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
    STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
    STDMETHODIMP put_Rate(double dRate) override;
    STDMETHODIMP get_Rate(double* pdRate) override;
    STDMETHODIMP CanSeekForward(LONG* pCanSeekForward) override;
    STDMETHODIMP CanSeekBackward(LONG* pCanSeekBackward) override;

private:
    // The upstream peer's interface, one reference added; E_NOTIMPL when the
    // input pin is unconnected or the peer lacks it.
    HRESULT GetPeer(REFIID riid, void** pp);
    HRESULT GetPeerSeeking(IMediaSeeking** pp) { return GetPeer(IID_IMediaSeeking, reinterpret_cast<void**>(pp)); }
    HRESULT GetPeerPosition(IMediaPosition** pp) {
        return GetPeer(IID_IMediaPosition, reinterpret_cast<void**>(pp));
    }

    IPin* m_pInputPin;  // weak: a pin of the same filter
};
