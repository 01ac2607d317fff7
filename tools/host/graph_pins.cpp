/*
 * Finds unconnected pins by walking a filter's pin list, joins two filters through them, and
 * pauses a graph within a bounded wait.
 */
#include "graph_pins.h"

#include "win_owners.h"

namespace velnor_host {

IPin* FindFreePin(IBaseFilter* filter, PIN_DIRECTION want) {
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put()))) return nullptr;
    for (;;) {
        ComPtr<IPin> pin;
        if (pins->Next(1, pin.Put(), nullptr) != S_OK) return nullptr;
        PIN_DIRECTION dir;
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want && pin->ConnectedTo(peer.Put()) == VFW_E_NOT_CONNECTED) {
            // The loop's own reference ends with its scope, so the caller's is added here.
            IPin* found = pin.Get();
            found->AddRef();
            return found;
        }
    }
}

HRESULT ConnectFilters(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
    ComPtr<IPin> out(FindFreePin(from, PINDIR_OUTPUT));
    ComPtr<IPin> in(FindFreePin(to, PINDIR_INPUT));
    return (out && in) ? graph->ConnectDirect(out.Get(), in.Get(), nullptr) : VFW_E_NOT_FOUND;
}

HRESULT PauseAndWait(IMediaControl* control) {
    HRESULT hr = control->Pause();
    if (FAILED(hr)) return hr;
    OAFilterState state;
    for (int i = 0; i < 50; ++i) {
        hr = control->GetState(100, &state);
        if (hr != VFW_S_STATE_INTERMEDIATE) break;
    }
    // The intermediate state is a success code, so it is turned into a failure that a caller's
    // FAILED test will catch.
    return hr == VFW_S_STATE_INTERMEDIATE ? VFW_E_TIME_EXPIRED : hr;
}

}  // namespace velnor_host
