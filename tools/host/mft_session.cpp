#include "mft_session.h"

#include <mfapi.h>
#include <mferror.h>

#include "console.h"
#include "player_forms.h"
#include "wav_file.h"

namespace velnor_host {

namespace {

constexpr DWORD kSessionWaitMs = 10000;
// Wine's session now and then ends the presentation and never says the
// session has ended; the player takes it as ended this long after.
constexpr DWORD kStalledEndMs = 1500;

}  // namespace

MftPlayer::~MftPlayer() {
    ReleaseAllButVelnor();
    m_velnor.Reset();
    if (m_mfStarted) MFShutdown();
}

int MftPlayer::CreateVelnor() {
    const HRESULT hr =
        CoCreateInstance(CLSID_VelnorTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform, m_velnor.PutVoid());
    return TakeCreatedVelnor(MeterForm::Mft, hr, m_velnor.Get(), m_prop.Put());
}

// The system's source for the file, its first stream and that stream's type.
int MftPlayer::OpenSource(const std::wstring& path) {
    ComPtr<IMFSourceResolver> resolver;
    ComPtr<IUnknown> object;
    ComPtr<IMFMediaTypeHandler> handler;
    MF_OBJECT_TYPE kind = MF_OBJECT_INVALID;
    BOOL selected = FALSE;
    HRESULT hr = MFCreateSourceResolver(resolver.Put());
    if (SUCCEEDED(hr))
        hr = resolver->CreateObjectFromURL(path.c_str(), MF_RESOLUTION_MEDIASOURCE, nullptr, &kind, object.Put());
    if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IMFMediaSource, m_source.PutVoid());
    if (SUCCEEDED(hr)) hr = m_source->CreatePresentationDescriptor(m_pd.Put());
    if (SUCCEEDED(hr)) hr = m_pd->GetStreamDescriptorByIndex(0, &selected, m_stream.Put());
    if (SUCCEEDED(hr)) hr = m_stream->GetMediaTypeHandler(handler.Put());
    if (SUCCEEDED(hr)) hr = handler->GetCurrentMediaType(m_type.Put());
    if (FAILED(hr)) {
        Fail("Media Foundation's source resolver could not open the file (%s); under Wine it reads WAV files "
             "through GStreamer's plug-ins",
             HrText(hr).c_str());
        return kExitFailure;
    }
    UINT64 duration = 0;
    if (SUCCEEDED(m_pd->GetUINT64(MF_PD_DURATION, &duration))) m_duration = LONGLONG(duration);
    return kExitOk;
}

// Asked before the session is: a refused type says so here, with its own
// exit code, instead of as a failed topology later.
int MftPlayer::CheckType() {
    const HRESULT hr = m_velnor->SetInputType(0, m_type.Get(), MFT_SET_TYPE_TEST_ONLY);
    if (FAILED(hr)) {
        Fail("Velnor did not accept the source's output (%s); it takes %s", HrText(hr).c_str(), kSupportedFormats);
        return kExitUnsupported;
    }
    return kExitOk;
}

// Source stream -> Velnor -> the sample-grabber sink on the clock.
HRESULT MftPlayer::MakeTopology(IMFTopology** out) {
    ComPtr<IMFTopology> topology;
    ComPtr<IMFTopologyNode> src, xf, sink;
    ComPtr<IMFActivate> activate;
    ComPtr<DiscardingGrabber> grabber(DiscardingGrabber::Create());
    HRESULT hr = MFCreateTopology(topology.Put());
    if (SUCCEEDED(hr)) hr = MFCreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, src.Put());
    if (SUCCEEDED(hr)) hr = MFCreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, xf.Put());
    if (SUCCEEDED(hr)) hr = MFCreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, sink.Put());
    if (SUCCEEDED(hr)) hr = MFCreateSampleGrabberSinkActivate(m_type.Get(), grabber.Get(), activate.Put());
    if (FAILED(hr)) return hr;
    src->SetUnknown(MF_TOPONODE_SOURCE, m_source.Get());
    src->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, m_pd.Get());
    src->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, m_stream.Get());
    xf->SetObject(m_velnor.Get());
    sink->SetObject(activate.Get());
    topology->AddNode(src.Get());
    topology->AddNode(xf.Get());
    topology->AddNode(sink.Get());
    hr = src->ConnectOutput(0, xf.Get(), 0);
    if (SUCCEEDED(hr)) hr = xf->ConnectOutput(0, sink.Get(), 0);
    if (FAILED(hr)) return hr;
    *out = topology.Get();
    (*out)->AddRef();
    return S_OK;
}

// The session with the topology resolved, ready to start.
int MftPlayer::OpenSession() {
    ComPtr<IMFTopology> topology;
    ComPtr<IMFClock> clock;
    HRESULT hr = MakeTopology(topology.Put());
    if (SUCCEEDED(hr)) hr = MFCreateMediaSession(nullptr, m_session.Put());
    if (SUCCEEDED(hr)) hr = SessionEvents::Listen(m_session.Get(), m_events.Put());
    if (SUCCEEDED(hr)) hr = m_session->SetTopology(0, topology.Get());
    if (SUCCEEDED(hr)) hr = m_events->WaitFor(MESessionTopologySet, kSessionWaitMs);
    if (SUCCEEDED(hr)) hr = m_session->GetClock(clock.Put());
    if (SUCCEEDED(hr)) hr = clock->QueryInterface(IID_IMFPresentationClock, m_clock.PutVoid());
    if (FAILED(hr)) {
        Fail("the Media Session would not take the source -> Velnor -> sink topology (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    return kExitOk;
}

int MftPlayer::Build(const std::wstring& path, const HostOptions&) {
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    m_mfStarted = SUCCEEDED(hr);
    if (FAILED(hr)) {
        Fail("Media Foundation would not start (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    int code = CreateVelnor();
    if (code == kExitOk) code = OpenSource(path);
    if (code == kExitOk) code = CheckType();
    if (code == kExitOk) code = OpenSession();
    if (code == kExitOk) SayMetered(m_prop.Get(), "");
    return code;
}

// From the start, whether it has not run yet or has ended.
HRESULT MftPlayer::Start() {
    PROPVARIANT at;
    PropVariantInit(&at);
    at.vt = VT_I8;
    at.hVal.QuadPart = 0;
    const HRESULT hr = m_session->Start(&GUID_NULL, &at);
    m_running = SUCCEEDED(hr);
    m_started = false;
    m_presented = false;
    return hr;
}

// Until the session says it has started, the clock still shows where the
// last run stopped; the stream is at its zero.
double MftPlayer::ClockSeconds() const {
    LONGLONG at = 0;
    if (!m_running) return -2e9;
    if (!m_started) return 0.0;
    return Position(&at) ? double(at) / 1e7 : -2e9;
}

bool MftPlayer::Position(LONGLONG* at) const {
    MFTIME t = 0;
    if (!m_clock || FAILED(m_clock->GetTime(&t))) return false;
    *at = t;
    return true;
}

bool MftPlayer::StalledAtEnd() const { return m_presented && GetTickCount() - m_presentedAt >= kStalledEndMs; }

// Drains the queue whether running or not, so that its handle wakes the
// loop only for news.
Player::Event MftPlayer::NextEvent() {
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    bool ended = false;
    while (!ended && m_events->Next(&type, &status)) {
        if (!m_running) continue;
        if (FAILED(status)) {
            Fail("playback stopped by the Media Session (event %lu, %s)", static_cast<unsigned long>(type),
                 HrText(status).c_str());
            m_running = false;
            return Event::Failed;
        }
        if (type == MESessionStarted) m_started = true;
        if (type == MEEndOfPresentation) {
            m_presented = true;
            m_presentedAt = GetTickCount();
        }
        ended = type == MESessionEnded;
    }
    if (!m_running || !(ended || StalledAtEnd())) return Event::None;
    m_running = false;
    return Event::Ended;
}

void MftPlayer::Stop() {
    if (!m_session || !m_running) return;
    m_running = false;
    if (SUCCEEDED(m_session->Stop())) m_events->WaitFor(MESessionStopped, kSessionWaitMs);
}

void MftPlayer::ReleaseAllButVelnor() {
    if (m_session) {
        // Without a listener (it failed to start) nothing says when it has closed.
        if (SUCCEEDED(m_session->Close()) && m_events) m_events->WaitFor(MESessionClosed, kSessionWaitMs);
        m_session->Shutdown();
    }
    if (m_source) m_source->Shutdown();
    m_clock.Reset();
    m_session.Reset();
    m_events.Reset();
    m_prop.Reset();
    m_type.Reset();
    m_stream.Reset();
    m_pd.Reset();
    m_source.Reset();
}

}  // namespace velnor_host
