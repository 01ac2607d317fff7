// The transform "Velnor" in a Media Session of Wine's Media Foundation: the
// source resolver's source on a WAV file -> Velnor's IMFTransform -> the
// sample-grabber sink, against the same topology without Velnor.
#include <propvarutil.h>

#include "grabber_callback.h"
#include "graph_support.h"
#include "mft_support.h"

using namespace velnor_test;

namespace {

// What the sink saw: every sample's bytes and times, in order.
class GrabberCallback : public velnor_host::GrabberCallbackBase {
public:
    // Counted, though it lives as long as the test: how many references the
    // sink still holds shows whether Wine's session let go of its pipeline.
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&m_refs)); }
    LONG References() { return InterlockedCompareExchange(&m_refs, 0, 0); }
    STDMETHODIMP OnProcessSample(REFGUID, DWORD, LONGLONG time, LONGLONG duration, const BYTE* p,
                                 DWORD size) override {
        EnterCriticalSection(&m_cs);
        samples.emplace_back(p, p + size);
        times.push_back({time, duration});
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }
    GrabberCallback() { InitializeCriticalSection(&m_cs); }
    ~GrabberCallback() { DeleteCriticalSection(&m_cs); }
    void Clear() {
        EnterCriticalSection(&m_cs);
        samples.clear();
        times.clear();
        LeaveCriticalSection(&m_cs);
    }
    size_t Count() {
        EnterCriticalSection(&m_cs);
        const size_t n = samples.size();
        LeaveCriticalSection(&m_cs);
        return n;
    }
    std::vector<uint8_t> Joined() {
        EnterCriticalSection(&m_cs);
        std::vector<uint8_t> all;
        for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
        LeaveCriticalSection(&m_cs);
        return all;
    }
    std::vector<std::vector<uint8_t>> samples;
    std::vector<std::pair<LONGLONG, LONGLONG>> times;

private:
    CRITICAL_SECTION m_cs;
    volatile LONG m_refs = 0;
};

// Velnor's transform as a session meets it through a forwarder of the test's
// that counts the references the session takes. Whatever Wine's session keeps
// after its Shutdown it keeps of the forwarder, which holds one reference on
// the transform; cut loose, it leaves the transform to its own count, so
// what is left of Velnor's then is Velnor's doing. A Velnor interface other
// than IMFTransform that the session asks for is handed out as it is, and
// counted in HandedOut, since the session's references on it escape the
// count.
class CountedTransform final : public IMFTransform, public IPersist {
public:
    explicit CountedTransform(IMFTransform* inner) : m_inner(inner) {
        InitializeSRWLock(&m_lock);
        inner->AddRef();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFTransform) {
            *ppv = static_cast<IMFTransform*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IPersist) {  // Wine's session asks for the class
            *ppv = static_cast<IPersist*>(this);
            AddRef();
            return S_OK;
        }
        const HRESULT hr = Call([&](IMFTransform* t) { return t->QueryInterface(riid, ppv); });
        if (hr == S_OK) InterlockedIncrement(&m_handedOut);
        if (FAILED(hr)) *ppv = nullptr;
        return hr;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) {
            Detach();
            delete this;
        }
        return ULONG(n);
    }
    LONG References() { return InterlockedCompareExchange(&m_refs, 0, 0); }
    LONG HandedOut() { return InterlockedCompareExchange(&m_handedOut, 0, 0); }
    // Lets go of the transform; the forwarder answers MF_E_SHUTDOWN from then on.
    void Detach() {
        AcquireSRWLockExclusive(&m_lock);
        IMFTransform* t = m_inner;
        m_inner = nullptr;
        ReleaseSRWLockExclusive(&m_lock);
        if (t) t->Release();
    }

    STDMETHODIMP GetClassID(CLSID* clsid) override {
        IPersist* persist = nullptr;
        HRESULT hr =
            Call([&](IMFTransform* t) { return t->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)); });
        if (FAILED(hr)) return hr;
        hr = persist->GetClassID(clsid);
        persist->Release();
        return hr;
    }

    STDMETHODIMP GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
        return Call([&](IMFTransform* t) { return t->GetStreamLimits(a, b, c, d); });
    }
    STDMETHODIMP GetStreamCount(DWORD* a, DWORD* b) override {
        return Call([&](IMFTransform* t) { return t->GetStreamCount(a, b); });
    }
    STDMETHODIMP GetStreamIDs(DWORD a, DWORD* b, DWORD c, DWORD* d) override {
        return Call([&](IMFTransform* t) { return t->GetStreamIDs(a, b, c, d); });
    }
    STDMETHODIMP GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override {
        return Call([&](IMFTransform* t) { return t->GetInputStreamInfo(id, info); });
    }
    STDMETHODIMP GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override {
        return Call([&](IMFTransform* t) { return t->GetOutputStreamInfo(id, info); });
    }
    STDMETHODIMP GetAttributes(IMFAttributes** a) override {
        return Call([&](IMFTransform* t) { return t->GetAttributes(a); });
    }
    STDMETHODIMP GetInputStreamAttributes(DWORD id, IMFAttributes** a) override {
        return Call([&](IMFTransform* t) { return t->GetInputStreamAttributes(id, a); });
    }
    STDMETHODIMP GetOutputStreamAttributes(DWORD id, IMFAttributes** a) override {
        return Call([&](IMFTransform* t) { return t->GetOutputStreamAttributes(id, a); });
    }
    STDMETHODIMP DeleteInputStream(DWORD id) override {
        return Call([&](IMFTransform* t) { return t->DeleteInputStream(id); });
    }
    STDMETHODIMP AddInputStreams(DWORD n, DWORD* ids) override {
        return Call([&](IMFTransform* t) { return t->AddInputStreams(n, ids); });
    }
    STDMETHODIMP GetInputAvailableType(DWORD id, DWORD i, IMFMediaType** type) override {
        return Call([&](IMFTransform* t) { return t->GetInputAvailableType(id, i, type); });
    }
    STDMETHODIMP GetOutputAvailableType(DWORD id, DWORD i, IMFMediaType** type) override {
        return Call([&](IMFTransform* t) { return t->GetOutputAvailableType(id, i, type); });
    }
    STDMETHODIMP SetInputType(DWORD id, IMFMediaType* type, DWORD flags) override {
        return Call([&](IMFTransform* t) { return t->SetInputType(id, type, flags); });
    }
    STDMETHODIMP SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) override {
        return Call([&](IMFTransform* t) { return t->SetOutputType(id, type, flags); });
    }
    STDMETHODIMP GetInputCurrentType(DWORD id, IMFMediaType** type) override {
        return Call([&](IMFTransform* t) { return t->GetInputCurrentType(id, type); });
    }
    STDMETHODIMP GetOutputCurrentType(DWORD id, IMFMediaType** type) override {
        return Call([&](IMFTransform* t) { return t->GetOutputCurrentType(id, type); });
    }
    STDMETHODIMP GetInputStatus(DWORD id, DWORD* flags) override {
        return Call([&](IMFTransform* t) { return t->GetInputStatus(id, flags); });
    }
    STDMETHODIMP GetOutputStatus(DWORD* flags) override {
        return Call([&](IMFTransform* t) { return t->GetOutputStatus(flags); });
    }
    STDMETHODIMP SetOutputBounds(LONGLONG lower, LONGLONG upper) override {
        return Call([&](IMFTransform* t) { return t->SetOutputBounds(lower, upper); });
    }
    STDMETHODIMP ProcessEvent(DWORD id, IMFMediaEvent* e) override {
        return Call([&](IMFTransform* t) { return t->ProcessEvent(id, e); });
    }
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR param) override {
        return Call([&](IMFTransform* t) { return t->ProcessMessage(m, param); });
    }
    STDMETHODIMP ProcessInput(DWORD id, IMFSample* sample, DWORD flags) override {
        return Call([&](IMFTransform* t) { return t->ProcessInput(id, sample, flags); });
    }
    STDMETHODIMP ProcessOutput(DWORD flags, DWORD n, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
        return Call([&](IMFTransform* t) { return t->ProcessOutput(flags, n, out, status); });
    }

private:
    ~CountedTransform() = default;
    // Shared, so the session's threads call in side by side; Detach waits for them.
    template <class F>
    HRESULT Call(F f) {
        AcquireSRWLockShared(&m_lock);
        const HRESULT hr = m_inner ? f(m_inner) : MF_E_SHUTDOWN;
        ReleaseSRWLockShared(&m_lock);
        return hr;
    }
    SRWLOCK m_lock;
    IMFTransform* m_inner;
    volatile LONG m_refs = 1;
    volatile LONG m_handedOut = 0;
};

// A session playing the file into the grabber, through `transform` when given.
struct Session {
    ComPtr<IMFMediaSource> source;
    ComPtr<IMFMediaSession> session;
    GrabberCallback grabber;

    // With `clocked` the sink plays at the presentation clock's pace;
    // otherwise as fast as samples come.
    Session(const std::wstring& path, IMFTransform* transform, bool clocked = false)
        : throughVelnor(transform), m_transform(transform) {
        ComPtr<IMFSourceResolver> resolver;
        REQUIRE(MFCreateSourceResolver(&resolver) == S_OK);
        MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
        ComPtr<IUnknown> object;
        REQUIRE(resolver->CreateObjectFromURL(path.c_str(), MF_RESOLUTION_MEDIASOURCE, nullptr, &type, &object) == S_OK);
        REQUIRE(object->QueryInterface(IID_IMFMediaSource, source.Out()) == S_OK);
        ComPtr<IMFPresentationDescriptor> pd;
        REQUIRE(source->CreatePresentationDescriptor(&pd) == S_OK);
        BOOL selected = FALSE;
        ComPtr<IMFStreamDescriptor> sd;
        REQUIRE(pd->GetStreamDescriptorByIndex(0, &selected, &sd) == S_OK);
        ComPtr<IMFMediaTypeHandler> handler;
        REQUIRE(sd->GetMediaTypeHandler(&handler) == S_OK);
        ComPtr<IMFMediaType> current;
        REQUIRE(handler->GetCurrentMediaType(&current) == S_OK);

        ComPtr<IMFTopology> topology;
        REQUIRE(MFCreateTopology(&topology) == S_OK);
        ComPtr<IMFTopologyNode> src, xf, sink;
        REQUIRE(MFCreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, &src) == S_OK);
        src->SetUnknown(MF_TOPONODE_SOURCE, source);
        src->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, pd);
        src->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, sd);
        ComPtr<IMFActivate> activate;
        REQUIRE(MFCreateSampleGrabberSinkActivate(current, &grabber, &activate) == S_OK);
        if (!clocked) activate->SetUINT32(MF_SAMPLEGRABBERSINK_IGNORE_CLOCK, TRUE);
        REQUIRE(MFCreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, &sink) == S_OK);
        sink->SetObject(activate);
        topology->AddNode(src);
        topology->AddNode(sink);
        if (transform) {
            REQUIRE(MFCreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, &xf) == S_OK);
            xf->SetObject(transform);
            topology->AddNode(xf);
            REQUIRE(src->ConnectOutput(0, xf, 0) == S_OK);
            REQUIRE(xf->ConnectOutput(0, sink, 0) == S_OK);
        } else {
            REQUIRE(src->ConnectOutput(0, sink, 0) == S_OK);
        }
        REQUIRE(MFCreateMediaSession(nullptr, &session) == S_OK);
        REQUIRE(session->SetTopology(0, topology) == S_OK);
    }
    ~Session() { Close(); }

    // Closes, shuts down and lets go of the session and the source; true when
    // the session posted MESessionClosed. When it did not, Wine's session
    // keeps its pipeline for the life of the process, Shutdown and
    // MFShutdown notwithstanding: the sink (which still holds the grabber's
    // callback) and Velnor's transform with it. Seen only after a run
    // without the clock, with or without Velnor in the topology.
    bool Close() {
        if (!session) return closed;
        session->Close();
        closed = WaitFor(MESessionClosed, 5000);
        session->Shutdown();
        session.Reset();
        if (source) source->Shutdown();
        source.Reset();
        if (!closed && m_transform) {
            m_transform->AddRef();
            const ULONG transformRefs = m_transform->Release();
            MESSAGE("Wine's session did not close (events:", seen, "); after its Shutdown the sink still holds the "
                    "grabber's callback (", grabber.References(), " references) and the transform in its topology has ",
                    transformRefs, " references, the test's included");
        } else if (!closed) {
            MESSAGE("Wine's session without Velnor did not close (events:", seen,
                    "); after its Shutdown the sink still holds the grabber's callback (", grabber.References(),
                    " references)");
        }
        return closed;
    }

    // Events up to `wanted`; false on a failed event or after `timeoutMs`,
    // with what was seen in `seen`.
    bool WaitFor(MediaEventType wanted, DWORD timeoutMs = 20000) {
        const DWORD deadline = GetTickCount() + timeoutMs;
        seen.clear();
        while (GetTickCount() < deadline) {
            ComPtr<IMFMediaEvent> e;
            if (session->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e) != S_OK) {
                Sleep(5);
                continue;
            }
            MediaEventType type = MEUnknown;
            HRESULT status = S_OK;
            e->GetType(&type);
            e->GetStatus(&status);
            char line[48];
            snprintf(line, sizeof line, " %lu/0x%08lx", static_cast<unsigned long>(type),
                     static_cast<unsigned long>(status));
            seen += line;
            if (FAILED(status)) return false;
            if (type == wanted) return true;
        }
        seen += " (timed out)";
        return false;
    }
    std::string seen;  // event/status pairs of the last WaitFor
    const bool throughVelnor;
    bool closed = false;
    // Starts at `position` (100 ns units; negative: from where it is).
    void Start(LONGLONG position) {
        PROPVARIANT at;
        PropVariantInit(&at);
        if (position >= 0) {
            at.vt = VT_I8;
            at.hVal.QuadPart = position;
        }
        REQUIRE(session->Start(&GUID_NULL, &at) == S_OK);
    }
    void PlayToEnd(LONGLONG position) {
        const bool ended = TryPlayToEnd(position);
        INFO("through Velnor: ", throughVelnor, "; events:", seen);
        REQUIRE(ended);
    }
    bool TryPlayToEnd(LONGLONG position) {
        grabber.Clear();
        Start(position);
        return WaitFor(MESessionEnded);
    }
    // Wine's session, on a loaded machine, now and then posts the end of
    // presentation and then never MESessionEnded, with or without a
    // transform in the topology (seen in the bare session too).
    bool StalledAtEnd() const {
        return seen.find(" 211/0x00000000") != std::string::npos &&
               seen.compare(seen.size() - 12, 12, " (timed out)") == 0;
    }

private:
    IMFTransform* m_transform;  // the test's, held by the topology
};

void StartRunning(Session& s) {
    s.Start(-1);
    REQUIRE(s.WaitFor(MESessionStarted));
    Sleep(150);
}

}  // namespace

TEST_CASE("in a Media Session: bytes, samples and times as without Velnor, levels as the engine's, drained at the "
          "end") {
    ComScope com;
    MfScope mf;
    DeleteUserDefault();
    struct Case {
        WORD channels;
        DWORD rate;
    };
    for (const Case& c : {Case{2, 44100}, Case{1, 48000}, Case{2, 8000}}) {
        CAPTURE(c.channels);
        CAPTURE(c.rate);
        const int frames = int(c.rate * 5 / 2);
        const auto data = MakePcm16(c.channels, int(c.rate), frames);
        const auto path = WriteWav(L"mft_" + std::to_wstring(c.channels) + L"_" + std::to_wstring(c.rate) + L".wav",
                                   FmtChunk(WAVE_FORMAT_PCM, c.channels, c.rate, 16), data);
        // A run that Wine's session left stalled at the end is played again
        // in a new session (and through a new transform), at most twice.
        std::vector<std::vector<uint8_t>> bareSamples;
        std::vector<std::pair<LONGLONG, LONGLONG>> bareTimes;
        for (int attempt = 1;; ++attempt) {
            Session bare(path, nullptr);
            if (bare.TryPlayToEnd(-1)) {
                CHECK(bare.grabber.Joined() == data);
                bareSamples = bare.grabber.samples;
                bareTimes = bare.grabber.times;
                break;
            }
            INFO("without Velnor, attempt ", attempt, "; events:", bare.seen);
            REQUIRE((bare.StalledAtEnd() && attempt < 3));
            MESSAGE("Wine's session stalled at the end without Velnor; played again");
        }
        for (int attempt = 1;; ++attempt) {
            ComPtr<IMFTransform> t;
            REQUIRE(CreateVelnorTransform(IID_IMFTransform, t.Out()) == S_OK);
            ComPtr<ISfPlugInProp> prop;
            REQUIRE(t->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
            REQUIRE(prop->SetAdjust(0.0) == S_OK);
            Session s(path, t);
            if (s.TryPlayToEnd(-1)) {
                CHECK(s.grabber.Joined() == data);
                CHECK(s.grabber.samples == bareSamples);
                CHECK(s.grabber.times == bareTimes);
                CheckStreamLevels(prop, s.grabber.samples, WAVE_FORMAT_PCM, c.channels, c.rate, 1200);
                break;
            }
            INFO("through Velnor, attempt ", attempt, "; events:", s.seen);
            REQUIRE((s.StalledAtEnd() && attempt < 3));
            MESSAGE("Wine's session stalled at the end through Velnor; played again");
        }
    }
}

TEST_CASE("in a Media Session at the clock's pace: nothing arrives while paused, and resuming loses nothing") {
    ComScope com;
    MfScope mf;
    const DWORD rate = 44100;
    const auto data = MakePcm16(2, int(rate), int(rate * 3));
    const auto path = WriteWav(L"mft_pause.wav", FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16), data);
    ComPtr<IMFTransform> t;
    REQUIRE(CreateVelnorTransform(IID_IMFTransform, t.Out()) == S_OK);
    Session s(path, t, true);
    s.Start(-1);
    REQUIRE(s.WaitFor(MESessionStarted));
    Sleep(700);
    REQUIRE(s.session->Pause() == S_OK);
    REQUIRE(s.WaitFor(MESessionPaused));
    Sleep(200);
    const size_t paused = s.grabber.Count();
    Sleep(600);
    CHECK(s.grabber.Count() == paused);
    CHECK(s.grabber.Joined().size() < data.size());
    s.Start(-1);
    REQUIRE(s.WaitFor(MESessionEnded));
    CHECK(s.grabber.Joined() == data);
}

TEST_CASE("in a Media Session at the clock's pace: stopped, then started at a position, the stream restarts there") {
    ComScope com;
    MfScope mf;
    const DWORD rate = 44100;
    const auto data = MakePcm16(2, int(rate), int(rate * 3));
    const auto path = WriteWav(L"mft_restart.wav", FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16), data);
    ComPtr<IMFTransform> t;
    REQUIRE(CreateVelnorTransform(IID_IMFTransform, t.Out()) == S_OK);
    ComPtr<ISfPlugInProp> prop;
    REQUIRE(t->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
    REQUIRE(prop->SetAdjust(0.0) == S_OK);
    Session s(path, t, true);
    s.Start(-1);
    REQUIRE(s.WaitFor(MESessionStarted));
    Sleep(500);
    REQUIRE(s.session->Stop() == S_OK);
    REQUIRE(s.WaitFor(MESessionStopped));
    s.PlayToEnd(15000000);
    REQUIRE(!s.grabber.samples.empty());
    // The samples run from the position the source restarted at to the end
    // of the file, gapless, with the file's bytes for their times.
    const LONGLONG first = s.grabber.times.front().first;
    CHECK(first <= 15000000);
    CHECK(first >= 10000000);
    const size_t offset = size_t(first * 44100 / 10000000) * 4;
    REQUIRE(offset < data.size());
    CHECK(s.grabber.Joined() == std::vector<uint8_t>(data.begin() + std::ptrdiff_t(offset), data.end()));
    for (size_t i = 1; i < s.grabber.times.size(); i++)
        CHECK(s.grabber.times[i].first == s.grabber.times[i - 1].first + s.grabber.times[i - 1].second);
    CheckStreamLevels(prop, s.grabber.samples, WAVE_FORMAT_PCM, 2, rate, 1200);
}

namespace {

// What a session leaves of Velnor's once it is closed and shut down and the
// test has let go of it all: each way of ending, through a copy of
// velnor.dll of its own, so that a transform an earlier session of the
// program left with Wine (see Session::Close) does not count here.
struct Ending {
    const char* what;
    bool clocked;
    void (*end)(Session&);
};

void PlayThrough(Session& s) {
    if (s.TryPlayToEnd(-1)) return;
    INFO("events:", s.seen);
    REQUIRE(s.StalledAtEnd());
    MESSAGE("Wine's session stalled at the end; closed as it stands");
}

const Ending kEndings[] = {
    {"never started", true, [](Session&) {}},
    {"played to the end", true, PlayThrough},
    {"played to the end without the clock", false, PlayThrough},
    {"stopped while running", true,
     [](Session& s) {
         StartRunning(s);
         REQUIRE(s.session->Stop() == S_OK);
         REQUIRE(s.WaitFor(MESessionStopped));
     }},
    {"closed while paused", true,
     [](Session& s) {
         StartRunning(s);
         REQUIRE(s.session->Pause() == S_OK);
         REQUIRE(s.WaitFor(MESessionPaused));
     }},
    {"closed while running", true, StartRunning},
};

ULONG ReferencesBeyondOne(IUnknown* p) {
    p->AddRef();
    return p->Release() - 1;
}

}  // namespace

// The transform in the topology itself: where the session closes, nothing
// but the test's reference may be left on it.
TEST_CASE("once its Media Session is closed and shut down, Velnor's transform holds no reference but the test's, and "
          "DllCanUnloadNow answers S_OK") {
    ComScope com;
    const DWORD rate = 44100;
    const auto path =
        WriteWav(L"mft_unload.wav", FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16), MakePcm16(2, int(rate), int(rate / 2)));
    int index = 0;
    for (const Ending& e : kEndings) {
        INFO("the session ", std::string(e.what));
        ServerCopy dll(L"velnor.dll", L"velnor_unload_" + std::to_wstring(++index) + L".dll");
        REQUIRE(dll.Loaded());
        bool closed = false;
        LONG sinkHolds = 0;
        ULONG othersHold = 0;
        {
            MfScope mf;
            ComPtr<IMFTransform> t;
            REQUIRE(dll.Create(CLSID_VelnorTransform, IID_IMFTransform, t.Out()) == S_OK);
            {
                Session s(path, t, e.clocked);
                e.end(s);
                closed = s.Close();
                sinkHolds = s.grabber.References();
            }
            othersHold = ReferencesBeyondOne(t);
            CHECK(dll.CanUnloadNow() == S_FALSE);
        }
        if (closed) {
            CHECK(othersHold == 0);
            CHECK(dll.CanUnloadNow() == S_OK);
        } else {
            // Wine's fault only if Wine kept its whole pipeline, the sink
            // with it; the counted run of the same ending accounts for the
            // references.
            MESSAGE("the session ", std::string(e.what), " did not close; Wine keeps ", othersHold,
                    " references on Velnor's transform, and its sink ", sinkHolds, " on the test's callback");
            CHECK(sinkHolds > 0);
            CHECK(dll.CanUnloadNow() == S_FALSE);
        }
    }
}

// The same endings with the transform behind a counting forwarder: every
// reference the session keeps is the forwarder's, whether or not Wine's
// session lets go of its pipeline, so Velnor's transform must hold none but
// the test's and the forwarder's, and with the forwarder cut loose the
// module must be free to unload.
TEST_CASE("once its Media Session is closed and shut down, the references on Velnor's transform are the ones the "
          "session keeps, and without them DllCanUnloadNow answers S_OK") {
    ComScope com;
    const DWORD rate = 44100;
    const auto path = WriteWav(L"mft_unload_counted.wav", FmtChunk(WAVE_FORMAT_PCM, 2, rate, 16),
                               MakePcm16(2, int(rate), int(rate / 2)));
    int index = 0;
    for (const Ending& e : kEndings) {
        INFO("the session ", std::string(e.what));
        ServerCopy dll(L"velnor.dll", L"velnor_unload_counted_" + std::to_wstring(++index) + L".dll");
        REQUIRE(dll.Loaded());
        {
            MfScope mf;
            ComPtr<IMFTransform> t;
            REQUIRE(dll.Create(CLSID_VelnorTransform, IID_IMFTransform, t.Out()) == S_OK);
            ComPtr<CountedTransform> forwarder(new CountedTransform(t));
            bool closed = false;
            {
                Session s(path, forwarder, e.clocked);
                e.end(s);
                closed = s.Close();
            }
            const LONG sessionHolds = forwarder->References() - 1;
            const LONG handedOut = forwarder->HandedOut();
            if (!closed || sessionHolds != 0)
                MESSAGE("the session ", std::string(e.what), std::string(closed ? " closed" : " did not close"),
                        "; it keeps ", sessionHolds, " references on the forwarder");
            // References the session took on Velnor's own interfaces escape
            // the count unless it let go of everything.
            const bool accounted = handedOut == 0 || (closed && sessionHolds == 0);
            if (handedOut != 0)
                MESSAGE("the session took ", handedOut, " other interfaces of Velnor's transform directly");
            if (accounted) CHECK(ReferencesBeyondOne(t) == 1);
            forwarder->Detach();
            if (accounted) CHECK(ReferencesBeyondOne(t) == 0);
            CHECK(dll.CanUnloadNow() == S_FALSE);
            if (!accounted) continue;
        }
        CHECK(dll.CanUnloadNow() == S_OK);
    }
}
