// Wiring a DirectShow graph by hand: the player, the graph benchmark and the
// tests connect filters pin to pin rather than through Intelligent Connect.
#pragma once

#include <windows.h>
#include <dshow.h>

namespace velnor_host {

// The filter's first pin of that direction not yet connected (a reference
// the caller releases), or null.
IPin* FindFreePin(IBaseFilter* filter, PIN_DIRECTION want);

// ConnectDirect from `from`'s free output pin to `to`'s free input pin;
// VFW_E_NOT_FOUND when either has none.
HRESULT ConnectFilters(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to);

// Pauses the graph and waits up to 5 s for every filter to get there: a
// renderer whose device does not work says so here rather than at connection.
HRESULT PauseAndWait(IMediaControl* control);

}  // namespace velnor_host
