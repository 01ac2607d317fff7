// Wine's filter graph and its stock filters, as the graph tests build them:
// a graph without a clock, pins found by direction, filters connected
// directly pin to pin, and a callback base for the Sample Grabber.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include "com_support.h"

namespace velnor_test {

// Wine's components, by the CLSIDs they are registered under.
inline constexpr GUID kClsidWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
inline constexpr GUID kClsidSampleGrabber = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
inline constexpr GUID kClsidNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// The filter's first pin of the direction, with a reference for the caller;
// null when it has none.
inline IPin* FindPinByDir(IBaseFilter* f, PIN_DIRECTION want) {
    ComPtr<IEnumPins> e;
    if (FAILED(f->EnumPins(&e))) return nullptr;
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        if (d == want) return p;
        p->Release();
    }
    return nullptr;
}

// A Sample Grabber callback that lives as long as the test holds it: its
// references are not counted, and what it does with each sample (SampleCB)
// is the subclass's.
class GrabberCallback : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == __uuidof(ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
};

// The first output pin of `from` straight to the first input pin of `to`.
inline HRESULT ConnectByDir(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
    ComPtr<IPin> out(FindPinByDir(from, PINDIR_OUTPUT));
    ComPtr<IPin> in(FindPinByDir(to, PINDIR_INPUT));
    return graph->ConnectDirect(out, in, nullptr);
}

// A new filter graph with no reference clock, so that a stream runs as fast
// as its filters go.
inline HRESULT CreateGraphWithoutClock(IGraphBuilder** graph) {
    *graph = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(graph));
    if (FAILED(hr)) return hr;
    ComPtr<IMediaFilter> mf;
    hr = (*graph)->QueryInterface(IID_IMediaFilter, mf.Out());
    if (SUCCEEDED(hr)) hr = mf->SetSyncSource(nullptr);
    return hr;
}

// The Sample Grabber, handing every sample to `callback`, and the Null
// Renderer, both added to the graph and not connected.
inline HRESULT AddGrabberAndRenderer(IGraphBuilder* graph, ISampleGrabberCB* callback, IBaseFilter** grabberFilter,
                                     ISampleGrabber** grabber, IBaseFilter** renderer) {
    HRESULT hr = CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(grabberFilter));
    if (SUCCEEDED(hr)) hr = (*grabberFilter)->QueryInterface(__uuidof(ISampleGrabber), reinterpret_cast<void**>(grabber));
    if (SUCCEEDED(hr)) hr = (*grabber)->SetCallback(callback, 0);
    if (SUCCEEDED(hr)) hr = graph->AddFilter(*grabberFilter, L"Grabber");
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void**>(renderer));
    if (SUCCEEDED(hr)) hr = graph->AddFilter(*renderer, L"Renderer");
    return hr;
}

}  // namespace velnor_test
