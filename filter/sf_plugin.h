// CSfPlugIn: the filter "Velnor". An in-place transform that meters the
// audio passing through it and appends one buffer of silence at the end of
// a stream. The engine, the page and persistence interfaces come from the
// meter core the DMO shares; presets and the host's float interface are the
// filter's own.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <mmreg.h>
#include <ocidl.h>

#include <velnor/velnor.h>

#include "meter_core.h"
#include "setup_data.h"
#include "trans_in_place_filter.h"

class CSfPlugIn : public CTransInPlaceFilter,
                  public CSfMeterCore,
                  public IStaticFilterPreset,
                  public ISfAudioTransformFloat {
public:
    static CUnknown* WINAPI CreateInstance(IUnknown* pUnkOuter, HRESULT* phr);

    CSfPlugIn(const wchar_t* pName, IUnknown* pUnkOuter, HRESULT* phr);
    ~CSfPlugIn() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist, for both the IBaseFilter and the IPersistStream sub-objects.
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // CBaseFilter / CTransformFilter / CTransInPlaceFilter hooks.
    const AMOVIESETUP_FILTER* GetSetupData() override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT Transform(IMediaSample* pSample) override;
    using CTransInPlaceFilter::Transform;

    // IStaticFilterPreset
    STDMETHODIMP GetPresetCount(LONG* pCount) override;
    STDMETHODIMP GetPresetName(LONG index, WCHAR* pName, LONG cchName) override;
    STDMETHODIMP ApplyPreset(LONG index) override;

    // ISfAudioTransformFloat
    STDMETHODIMP StartProcessing(int channels, int sampleRate) override;
    STDMETHODIMP Process(float* pSamples, int frameCount, int reserved) override;
    STDMETHODIMP GetTail(float* pSamples, int* pFrameCount) override;
    STDMETHODIMP StopProcessing() override;
    STDMETHODIMP QueryState() override;
    STDMETHODIMP UpdateParams(int force, int reserved1, int reserved2) override;

protected:
    // A type carried by the sample: taken from that sample on, or refused.
    HRESULT TakeSampleType(IMediaSample* pSample);
    HRESULT DeliverTail();
    bool PinsHoldFormat() const;

    int m_bTail;         // EndOfStream is producing the tail
    int m_bHaveData;     // audio processed since streaming started or the last tail
};

// The filter's registration record; defined with the module's setup data.
extern const AMOVIESETUP_FILTER g_VelnorSetupFilter;
