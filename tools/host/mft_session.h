// The Media Foundation form as the run loop drives it: a Media Session on
// the source resolver's source for the file -> Velnor's transform -> the
// sample-grabber sink, presenting on the session's presentation clock, so
// the stream plays at its real pace (Wine 8 gives the sink no audio device
// here, and the sink is what its session is proven with).
#pragma once

#include <windows.h>
#include <mfidl.h>
#include <mftransform.h>

#include "mft_callbacks.h"
#include "player.h"
#include "win_owners.h"

namespace velnor_host {

class MftPlayer : public Player {
public:
    MftPlayer() = default;
    MftPlayer(const MftPlayer&) = delete;
    MftPlayer& operator=(const MftPlayer&) = delete;
    ~MftPlayer() override;

    int Build(const std::wstring& path, const HostOptions& o) override;
    const char* RendererName() const override {
        return "sample-grabber sink on the Media Session's presentation clock (no audio device)";
    }
    IUnknown* Velnor() const override { return m_velnor.Get(); }
    ISfPlugInProp* Prop() const override { return m_prop.Get(); }

    HRESULT Run() override { return Start(); }
    double ClockSeconds() const override;
    LONGLONG Duration() const override { return m_duration; }
    bool Position(LONGLONG* at) const override;
    HANDLE EventHandle() const override { return m_events->Handle(); }
    Event NextEvent() override;
    bool CanPlayAgain() const override { return true; }
    HRESULT PlayAgain() override { return Start(); }

    void Stop() override;
    void ReleaseAllButVelnor() override;
    ULONG ReleaseVelnor() override { return m_velnor.ReleaseCounted(); }

private:
    int CreateVelnor();
    int OpenSource(const std::wstring& path);
    int CheckType();
    HRESULT MakeTopology(IMFTopology** out);
    int OpenSession();
    HRESULT Start();
    bool StalledAtEnd() const;

    bool m_mfStarted = false;
    ComPtr<IMFMediaSource> m_source;
    ComPtr<IMFPresentationDescriptor> m_pd;
    ComPtr<IMFStreamDescriptor> m_stream;
    ComPtr<IMFMediaType> m_type;
    ComPtr<IMFMediaSession> m_session;
    ComPtr<IMFPresentationClock> m_clock;
    ComPtr<SessionEvents> m_events;
    ComPtr<ISfPlugInProp> m_prop;
    LONGLONG m_duration = 0;
    bool m_running = false;  // from Start to the end, a failure or Stop
    bool m_started = false;  // the session has said so since Start
    bool m_presented = false;  // the end of presentation has come, at this tick:
    DWORD m_presentedAt = 0;
    // Held apart: it goes last, so the count its release returns says
    // whether anything else still holds it.
    ComPtr<IMFTransform> m_velnor;
};

}  // namespace velnor_host
