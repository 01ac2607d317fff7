// What a sample-grabber sink's callback answers besides its samples: the
// presentation clock's changes of state and the sink's shutdown, which
// neither the player nor the tests act on. Header only, for both.
#pragma once

#include <windows.h>
#include <mfidl.h>

#include "com_query.h"

namespace velnor_host {

class GrabberCallbackBase : public IMFSampleGrabberSinkCallback {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QuerySingleInterface<IMFSampleGrabberSinkCallback>(
            this, riid, ppv, {&IID_IMFClockStateSink, &IID_IMFSampleGrabberSinkCallback});
    }
    STDMETHODIMP OnClockStart(MFTIME, LONGLONG) override { return S_OK; }
    STDMETHODIMP OnClockStop(MFTIME) override { return S_OK; }
    STDMETHODIMP OnClockPause(MFTIME) override { return S_OK; }
    STDMETHODIMP OnClockRestart(MFTIME) override { return S_OK; }
    STDMETHODIMP OnClockSetRate(MFTIME, float) override { return S_OK; }
    STDMETHODIMP OnSetPresentationClock(IMFPresentationClock*) override { return S_OK; }
    STDMETHODIMP OnShutdown() override { return S_OK; }

protected:
    virtual ~GrabberCallbackBase() = default;
};

}  // namespace velnor_host
