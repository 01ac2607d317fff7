/*
 * Turns the Media Session's asynchronous events into a queue another thread can wait on. Listen
 * asks for the first event; Invoke queues each arrival and asks for the next; Next and WaitFor
 * take them out. The lock covers both the queue and the handle's state, so the two stay in step.
 */
#include "mft_callbacks.h"

#include "com_query.h"

namespace velnor_host {

// Manual reset, so the handle stays signalled until Next finds the queue empty.
SessionEvents::SessionEvents() : m_ready(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    InitializeCriticalSection(&m_lock);
}

SessionEvents::~SessionEvents() { DeleteCriticalSection(&m_lock); }

HRESULT SessionEvents::Listen(IMFMediaSession* session, SessionEvents** out) {
    *out = nullptr;
    // Starts with one reference, which passes to the caller on success and is dropped below on
    // failure.
    SessionEvents* e = new SessionEvents();
    const HRESULT hr = e->m_ready.Valid() ? session->BeginGetEvent(e, session) : HRESULT_FROM_WIN32(GetLastError());
    if (FAILED(hr)) {
        e->Release();
        return hr;
    }
    *out = e;
    return S_OK;
}

STDMETHODIMP SessionEvents::QueryInterface(REFIID riid, void** ppv) {
    return QuerySingleInterface<IMFAsyncCallback>(this, riid, ppv, {&IID_IMFAsyncCallback});
}

// On a work queue thread of Media Foundation: queue the event and ask for
// the next, until the session has closed or shut down.
STDMETHODIMP SessionEvents::Invoke(IMFAsyncResult* result) {
    ComPtr<IUnknown> state;
    ComPtr<IMFMediaEventGenerator> session;
    ComPtr<IMFMediaEvent> event;
    HRESULT hr = result->GetState(state.Put());
    if (SUCCEEDED(hr)) hr = state->QueryInterface(IID_IMFMediaEventGenerator, session.PutVoid());
    if (SUCCEEDED(hr)) hr = session->EndGetEvent(result, event.Put());
    if (FAILED(hr)) return S_OK;  // shut down: no more events
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetStatus(&status);
    Push(type, status);
    // Asked for only after the push, so one request is in flight at a time and events keep their
    // order.
    if (type != MESessionClosed) session->BeginGetEvent(this, state.Get());
    return S_OK;
}

void SessionEvents::Push(MediaEventType type, HRESULT status) {
    EnterCriticalSection(&m_lock);
    m_items.push_back({type, status});
    SetEvent(m_ready.Get());
    LeaveCriticalSection(&m_lock);
}

bool SessionEvents::Next(MediaEventType* type, HRESULT* status) {
    EnterCriticalSection(&m_lock);
    const bool any = !m_items.empty();
    if (any) {
        *type = m_items.front().type;
        *status = m_items.front().status;
        m_items.pop_front();
    }
    // Checked under the lock, so a Push cannot slip in between the test and the reset and lose its
    // signal.
    if (m_items.empty()) ResetEvent(m_ready.Get());
    LeaveCriticalSection(&m_lock);
    return any;
}

HRESULT SessionEvents::WaitFor(MediaEventType wanted, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        MediaEventType type;
        HRESULT status;
        while (Next(&type, &status))
            if (type == wanted || FAILED(status)) return status;
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        // The queue is drained before this check, so even a wait of 0 ms sees events already
        // there.
        const DWORD spent = GetTickCount() - start;
        if (spent >= ms || WaitForSingleObject(m_ready.Get(), ms - spent) != WAIT_OBJECT_0) return E_PENDING;
    }
}

}  // namespace velnor_host
