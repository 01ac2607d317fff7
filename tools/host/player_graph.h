// The player's graph: its own WAV source -> Velnor -> an audio renderer,
// built pin to pin and paused, ready to run. The renderer is chosen here
// (RendererChoice: DirectSound, or the Null Renderer on the system clock when
// there is no working device).
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include <velnor/velnor.h>

#include "host_options.h"
#include "win_owners.h"

namespace velnor_host {

struct PlayerGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IBaseFilter> source;
    ComPtr<IBaseFilter> renderer;
    ComPtr<IReferenceClock> clock;
    ComPtr<ISfPlugInProp> prop;
    bool nullRenderer = false;
    // Held apart: it goes last, so the count its release returns says
    // whether anything else still holds it.
    ComPtr<IBaseFilter> velnor;

    // Stops the graph and lets go of everything but Velnor.
    void ReleaseAllButVelnor();
};

// Builds and pauses the graph for the file; the exit code says what failed,
// and the failure has been reported.
int BuildGraph(PlayerGraph& g, const std::wstring& path, const HostOptions& o);

}  // namespace velnor_host
