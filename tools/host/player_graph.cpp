#include "player_graph.h"

#include "console.h"
#include "graph_pins.h"
#include "player_forms.h"
#include "wav_source.h"

namespace velnor_host {

namespace {

// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const GUID kClsidNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

int CreateVelnor(PlayerGraph& g, MeterForm form) {
    const HRESULT hr = CreateMeterFilter(form, g.velnor.Put());
    return TakeCreatedVelnor(form, hr, g.velnor.Get(), g.prop.Put());
}

int CreateGraph(PlayerGraph& g) {
    const HRESULT hr =
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, g.graph.PutVoid());
    if (FAILED(hr)) {
        Fail("no DirectShow filter graph manager (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    g.graph->QueryInterface(IID_IMediaControl, g.control.PutVoid());
    g.graph->QueryInterface(IID_IMediaEventEx, g.events.PutVoid());
    g.graph->QueryInterface(IID_IMediaSeeking, g.seeking.PutVoid());
    if (!g.control || !g.events) {
        Fail("the filter graph manager lacks IMediaControl or IMediaEventEx");
        return kExitFailure;
    }
    return kExitOk;
}

// Our own source, not File Source and the WAVE Parser: that parser offers
// float only as WAVE_FORMAT_EXTENSIBLE, which Velnor does not take, refuses
// extensible files and cuts long buffers; ours hands Velnor 16-bit PCM or
// float in buffers of 1/50 s.
int AddSourceAndVelnor(PlayerGraph& g, const std::wstring& path) {
    HRESULT hr = S_OK;
    CWavSource* wav = new CWavSource(&hr);
    wav->NonDelegatingQueryInterface(IID_IBaseFilter, g.source.PutVoid());
    ComPtr<IFileSourceFilter> fs;
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.source.Get(), L"WAV source");
    if (SUCCEEDED(hr)) hr = g.source->QueryInterface(IID_IFileSourceFilter, fs.PutVoid());
    if (SUCCEEDED(hr)) hr = fs->Load(path.c_str(), nullptr);
    if (FAILED(hr)) {
        Fail("the file could not be read (%s: %s)", wav->Describe().c_str(), HrText(hr).c_str());
        return hr == VFW_E_UNSUPPORTED_AUDIO ? kExitUnsupported : kExitFailure;
    }
    hr = g.graph->AddFilter(g.velnor.Get(), L"Velnor");
    if (SUCCEEDED(hr)) hr = ConnectFilters(g.graph.Get(), g.source.Get(), g.velnor.Get());
    if (FAILED(hr)) {
        Fail("Velnor did not accept the source's output (%s); it takes %s", HrText(hr).c_str(), kSupportedFormats);
        return kExitUnsupported;
    }
    SayMetered(g.prop.Get(),
               wav->ConvertedToFloat() ? ", converted from the file's integer samples (8 and 24-bit exactly)" : "");
    return kExitOk;
}

// Nothing in a graph with the Null Renderer keeps time on its own: the
// system clock paces it at the stream's real rate.
HRESULT UseSystemClock(PlayerGraph& g) {
    HRESULT hr =
        CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, g.clock.PutVoid());
    ComPtr<IMediaFilter> mf;
    if (SUCCEEDED(hr)) hr = g.graph->QueryInterface(IID_IMediaFilter, mf.PutVoid());
    if (SUCCEEDED(hr)) hr = mf->SetSyncSource(g.clock.Get());
    return hr;
}

void RemoveRenderer(PlayerGraph& g) {
    if (!g.renderer) return;
    g.graph->RemoveFilter(g.renderer.Get());
    g.renderer.Reset();
}

HRESULT AttachRenderer(PlayerGraph& g, bool null) {
    const GUID& clsid = null ? kClsidNullRenderer : CLSID_DSoundRender;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, g.renderer.PutVoid());
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.renderer.Get(), null ? L"Null Renderer" : L"DirectSound Renderer");
    if (SUCCEEDED(hr)) hr = ConnectFilters(g.graph.Get(), g.velnor.Get(), g.renderer.Get());
    if (SUCCEEDED(hr) && null) hr = UseSystemClock(g);
    if (FAILED(hr)) RemoveRenderer(g);
    g.nullRenderer = null && SUCCEEDED(hr);
    return hr;
}

// The renderer the options ask for; with `auto`, the Null Renderer when
// DirectSound will not connect or its device does not play.
int AttachAndPause(PlayerGraph& g, RendererChoice choice) {
    bool null = choice == RendererChoice::Null;
    HRESULT hr = AttachRenderer(g, null);
    if (FAILED(hr) && choice == RendererChoice::Auto) {
        null = true;
        hr = AttachRenderer(g, true);
    }
    if (SUCCEEDED(hr)) {
        hr = PauseAndWait(g.control.Get());
        if (FAILED(hr) && !null && choice == RendererChoice::Auto) {
            // The DirectSound renderer connected but its device does not play.
            g.control->Stop();
            RemoveRenderer(g);
            hr = AttachRenderer(g, true);
            if (SUCCEEDED(hr)) hr = PauseAndWait(g.control.Get());
        }
    }
    if (FAILED(hr)) {
        Fail("no audio renderer would play the stream (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

void PlayerGraph::ReleaseAllButVelnor() {
    if (control) control->Stop();
    if (events) events->SetNotifyWindow(0, 0, 0);
    prop.Reset();
    clock.Reset();
    renderer.Reset();
    source.Reset();
    seeking.Reset();
    events.Reset();
    control.Reset();
    graph.Reset();
}

int BuildGraph(PlayerGraph& g, const std::wstring& path, const HostOptions& o) {
    int code = CreateVelnor(g, o.form);
    if (code == kExitOk) code = CreateGraph(g);
    if (code == kExitOk) code = AddSourceAndVelnor(g, path);
    if (code == kExitOk) code = AttachAndPause(g, o.renderer);
    return code;
}

}  // namespace velnor_host
