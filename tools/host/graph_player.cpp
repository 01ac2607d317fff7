/*
 * Answers the run loop's questions from the built graph, turns its events into ended, failed or
 * none, and rewinds it. Build must succeed first, as the event and control interfaces are used
 * unchecked.
 */
#include "graph_player.h"

#include "console.h"
#include "graph_pins.h"
#include "hosted_page.h"

namespace velnor_host {

const char* GraphPlayer::RendererName() const {
    return m_g.nullRenderer ? "Null Renderer on the system clock (no working audio device)" : "DirectSound Renderer";
}

void GraphPlayer::NotifyWindow(HWND frame) {
    m_g.events->SetNotifyWindow(reinterpret_cast<OAHWND>(frame), kMsgGraphEvent, 0);
}

LONGLONG GraphPlayer::Duration() const {
    LONGLONG d = 0;
    return m_g.seeking && SUCCEEDED(m_g.seeking->GetDuration(&d)) ? d : 0;
}

bool GraphPlayer::Position(LONGLONG* at) const {
    return m_g.seeking && SUCCEEDED(m_g.seeking->GetCurrentPosition(at));
}

HANDLE GraphPlayer::EventHandle() const {
    OAEVENT evt = 0;
    m_g.events->GetEventHandle(&evt);
    return reinterpret_cast<HANDLE>(evt);
}

Player::Event GraphPlayer::NextEvent() {
    long ev;
    LONG_PTR p1, p2;
    // The zero timeout polls without blocking. Events of other kinds are freed and skipped until
    // the queue is empty.
    while (m_g.events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
        m_g.events->FreeEventParams(ev, p1, p2);
        if (ev == EC_COMPLETE) return Event::Ended;
        if (ev == EC_ERRORABORT || ev == EC_USERABORT || ev == EC_ERRORABORTEX) {
            Fail("playback stopped by the graph (event %ld, %s)", ev, HrText(HRESULT(p1)).c_str());
            return Event::Failed;
        }
    }
    return Event::None;
}

// From a stop, so the graph starts again on a clock the readout knows.
HRESULT GraphPlayer::PlayAgain() {
    m_g.control->Stop();
    LONGLONG zero = 0;
    // Only the start position moves; the stop position stays as it was. PlayAgain uses seeking
    // without a test, so CanPlayAgain must have said yes.
    m_g.seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    HRESULT hr = PauseAndWait(m_g.control.Get());
    if (SUCCEEDED(hr)) hr = Run();
    return hr;
}

}  // namespace velnor_host
