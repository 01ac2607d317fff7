// The two small COM objects the player's Media Session needs: a listener
// that queues the session's events for the run loop and signals a handle the
// loop waits on, and a sample-grabber callback that lets every sample go
// (the sink is there to present the stream at the clock's pace).
#pragma once

#include <windows.h>
#include <mfidl.h>

#include <deque>

#include "grabber_callback.h"
#include "win_owners.h"

namespace velnor_host {

// Counts references for the player's own objects; they start at one.
class Counted {
protected:
    virtual ~Counted() = default;
    ULONG Add() { return ULONG(InterlockedIncrement(&m_refs)); }
    ULONG Drop() {
        const LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) delete this;
        return ULONG(left);
    }

private:
    LONG m_refs = 1;
};

class SessionEvents : public IMFAsyncCallback, private Counted {
public:
    // Listens to the session from now on; the request in flight holds the
    // session as its state, so nothing here keeps it alive past its shutdown.
    static HRESULT Listen(IMFMediaSession* session, SessionEvents** out);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return Add(); }
    STDMETHODIMP_(ULONG) Release() override { return Drop(); }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override;

    // Set while events wait.
    HANDLE Handle() const { return m_ready.Get(); }
    // The oldest waiting event; false when none waits.
    bool Next(MediaEventType* type, HRESULT* status);
    // Waits up to `ms` for an event of `type`, letting others go; its
    // status, the first failed status, or E_PENDING when none came.
    HRESULT WaitFor(MediaEventType type, DWORD ms);

private:
    struct Item {
        MediaEventType type;
        HRESULT status;
    };
    SessionEvents();
    ~SessionEvents() override;
    void Push(MediaEventType type, HRESULT status);

    CRITICAL_SECTION m_lock;
    std::deque<Item> m_items;
    UniqueHandle m_ready;
};

class DiscardingGrabber : public GrabberCallbackBase, private Counted {
public:
    static DiscardingGrabber* Create() { return new DiscardingGrabber(); }

    STDMETHODIMP_(ULONG) AddRef() override { return Add(); }
    STDMETHODIMP_(ULONG) Release() override { return Drop(); }
    STDMETHODIMP OnProcessSample(REFGUID, DWORD, LONGLONG, LONGLONG, const BYTE*, DWORD) override { return S_OK; }

private:
    DiscardingGrabber() = default;
};

}  // namespace velnor_host
