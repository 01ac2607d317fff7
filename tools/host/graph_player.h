// The DirectShow forms as the run loop drives them: the player's graph
// (player_graph) on the stream clock of its own start time (playback).
#pragma once

#include "player.h"
#include "player_graph.h"
#include "playback.h"

namespace velnor_host {

class GraphPlayer : public Player {
public:
    int Build(const std::wstring& path, const HostOptions& o) override { return BuildGraph(m_g, path, o); }
    const char* RendererName() const override;
    IUnknown* Velnor() const override { return m_g.velnor.Get(); }
    ISfPlugInProp* Prop() const override { return m_g.prop.Get(); }
    void NotifyWindow(HWND frame) override;

    HRESULT Run() override { return m_clock.Run(m_g.graph.Get(), m_g.control.Get()); }
    double ClockSeconds() const override { return m_clock.Seconds(); }
    LONGLONG Duration() const override;
    bool Position(LONGLONG* at) const override;
    HANDLE EventHandle() const override;
    Event NextEvent() override;
    bool CanPlayAgain() const override { return bool(m_g.seeking); }
    HRESULT PlayAgain() override;

    void Stop() override {
        if (m_g.control) m_g.control->Stop();
    }
    void ReleaseAllButVelnor() override { m_g.ReleaseAllButVelnor(); }
    ULONG ReleaseVelnor() override { return m_g.velnor.ReleaseCounted(); }

private:
    PlayerGraph m_g;
    StreamClock m_clock;
};

}  // namespace velnor_host
