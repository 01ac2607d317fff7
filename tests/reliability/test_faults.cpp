// Injected faults: each one gets a clear result and loses nothing.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "memory_stream.h"
#include "probe_plugin.h"

using namespace reliability;
using velnor_test::ReadWriteStream;

namespace {

// IStream over a guarded buffer of a fixed capacity: reads deliver what is
// there (short at the end), writes stop at the capacity (short), and either
// can be made to fail outright.
class GuardStream : public ReadWriteStream {
public:
    // The capacity is also the distance to the guard page, so a copy beyond it faults. With a
    // capacity of 0 the data pointer itself lies on the inaccessible page, and only copies of zero
    // bytes are made there.
    explicit GuardStream(size_t capacity) : m_buf(capacity) {}
    // A short read still returns S_OK: with 20 bytes left, a request for 28 copies 20 and reports
    // 20 through pcbRead, the caller's only sign of the end. The position never passes the size,
    // so the unsigned subtraction cannot wrap.
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (failRead) return STG_E_READFAULT;
        const ULONG n = ULONG(std::min<size_t>(cb, m_buf.size() - m_pos));
        std::memcpy(pv, m_buf.data() + m_pos, n);
        m_pos += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }
    // Shares its position with Read. A forced failure returns before anything is copied, so
    // neither bytes nor position change; a full stream instead takes 0 bytes and returns S_OK.
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (failWrite) return STG_E_WRITEFAULT;
        const ULONG n = ULONG(std::min<size_t>(cb, m_buf.size() - m_pos));
        std::memcpy(m_buf.data() + m_pos, pv, n);
        m_pos += n;
        if (pcbWritten) *pcbWritten = n;
        return S_OK;
    }

    GuardedBuffer& Buffer() { return m_buf; }
    size_t Position() const { return m_pos; }
    // Moves only the position; the bytes stay, so the same record can be loaded a second time.
    void Rewind() { m_pos = 0; }
    bool failRead = false, failWrite = false;

private:
    GuardedBuffer m_buf;
    size_t m_pos = 0;
};

// A valid record for the given adjustment.
std::vector<BYTE> Record(double adjust) {
    // The layout is 4 bytes of total size, 16 of interface identifier and 8 of adjustment: 4 + 16
    // + 8 = 28. The double starts at offset 20, which is no multiple of 8, hence memcpy instead of
    // a typed store.
    std::vector<BYTE> r(28);
    const DWORD size = 28;
    std::memcpy(r.data(), &size, 4);
    std::memcpy(r.data() + 4, &IID_ISfPlugInProp, 16);
    std::memcpy(r.data() + 20, &adjust, 8);
    return r;
}

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND MakeWindow() {
    // The class name can be registered only once for the module, so the flag keeps later calls
    // from trying again. A failed registration shows up at the REQUIRE on the window below.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = PlainProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelnorFaultWindow";
        RegisterClassW(&wc);
        registered = true;
    }
    HWND h = CreateWindowW(L"VelnorFaultWindow", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    REQUIRE(h);
    return h;
}

int CommandsWaiting(HWND h, WORD code) {
    // Takes the waiting WM_COMMAND messages for the window off the queue but counts only those
    // whose high word is the code. A second call therefore sees only what was posted after the
    // first.
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, h, WM_COMMAND, WM_COMMAND, PM_REMOVE)) n += HIWORD(msg.wParam) == code;
    return n;
}

}  // namespace

// Each length is used twice: as a stream holding the first part of a valid record to load, then as
// the room for a save. Both must fail for 0 to 27 bytes and succeed at 28.
TEST_CASE_FIXTURE(MtaDll, "streams that fail or end early: every length from 0 to 28 bytes, loads and saves") {
    {
        VelnorObject velnor(dll, IID_IPersistStream);
        auto& persist = velnor.persist;
        auto& prop = velnor.prop;
        REQUIRE(prop->SetAdjust(-4.5) == S_OK);
        {
            GuardStream clean(28);
            // Saving with TRUE clears the dirty state, so a later S_OK from IsDirty must come from
            // something done after this point.
            REQUIRE(persist->Save(&clean, TRUE) == S_OK);
        }
        REQUIRE(persist->IsDirty() == S_FALSE);
        const std::vector<BYTE> good = Record(6.0);
        for (size_t length = 0; length <= 28; ++length) {
            CAPTURE(length);
            GuardStream in(length);
            std::memcpy(in.Buffer().data(), good.data(), length);
            const HRESULT hr = persist->Load(&in);
            double now = 0;
            prop->GetAdjust(&now);
            if (length == 28) {
                CHECK(hr == S_OK);
                CHECK(now == 6.0);
                prop->SetAdjust(-4.5);
                GuardStream clean(28);
                persist->Save(&clean, TRUE);
            } else {
                // A rejected load must change nothing. A value taken over before the whole record
                // had been read would show here as something other than -4.5, or as a dirty
                // object.
                CHECK(FAILED(hr));
                CHECK(now == -4.5);
                CHECK(persist->IsDirty() == S_FALSE);
            }
            // Save into the same capacity: short writes are failures and the
            // object stays dirty.
            prop->SetAdjust(length % 2 ? 1.5 : -1.5);
            // The value just set, 1.5 for odd lengths and -1.5 for even ones, differs from the
            // -4.5 held before, so the object is dirty when the save begins.
            GuardStream out(length);
            const HRESULT hrSave = persist->Save(&out, TRUE);
            if (length == 28) {
                CHECK(hrSave == S_OK);
                CHECK(persist->IsDirty() == S_FALSE);
            } else {
                CHECK(FAILED(hrSave));
                CHECK(persist->IsDirty() == S_OK);
            }
            // Back to -4.5 and clean, the state that the checks of the next length rely on.
            prop->SetAdjust(-4.5);
            GuardStream clean(28);
            persist->Save(&clean, TRUE);
        }
        // doctest runs the test case again for each further subcase, so a second SUBCASE next to
        // this one would repeat the sweep over all lengths.
        SUBCASE("outright failures are returned as the stream gave them") {
            GuardStream bad(28);
            std::memcpy(bad.Buffer().data(), good.data(), 28);
            // The buffer holds a complete valid record, so the flag alone causes the failure. It
            // may stay set for the save below, which goes through Write.
            bad.failRead = true;
            CHECK(persist->Load(&bad) == STG_E_READFAULT);
            bad.failWrite = true;
            prop->SetAdjust(2.0);
            CHECK(persist->Save(&bad, TRUE) == STG_E_WRITEFAULT);
            // A failed save must neither clear the dirty state nor roll back the 2.0 that was to
            // be saved.
            CHECK(persist->IsDirty() == S_OK);
            double now = 0;
            prop->GetAdjust(&now);
            CHECK(now == 2.0);
        }
    }
}

namespace {

// The left level of a filter fed two seconds of constant 0.5 on both
// channels: long enough for the ballistics to settle, so every snapshot of
// the block the readout shows holds the same value whatever the moment.
double SettledLevel(ISfAudioTransformFloat* host, ISfPlugInProp* prop) {
    REQUIRE(host->StartProcessing(2, 44100) == S_OK);
    // 4410 interleaved stereo frames, passed 20 times: 20 * 4410 = 88200 frames, two seconds at
    // 44100 Hz.
    std::vector<float> buf(2 * 4410, 0.5f);
    for (int i = 0; i < 20; ++i) REQUIRE(host->Process(buf.data(), 4410, 0) == S_OK);
    double l = -1, r = -1;
    REQUIRE(prop->GetLevels(&l, &r) == S_OK);
    CHECK(l == r);
    host->StopProcessing();
    return l;
}

}  // namespace

TEST_CASE("per-user defaults that are missing, of the wrong type or size, not finite, or huge") {
    // Declared before the DLL, so COM is still initialised when the DLL's destructor asks whether
    // it can unload. The objects below live in inner scopes and are released before that.
    ComScope com;
    VelnorDll dll;
    auto image = [](double v) {
        std::vector<BYTE> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    // What the meter shows at 0 dB, from an instance that was set there.
    double level0dB = 0;
    DeleteUserDefault();
    {
        VelnorObject velnor(dll, IID_ISfAudioTransformFloat);
        auto& host = velnor.host;
        auto& prop = velnor.prop;
        REQUIRE(prop->SetAdjust(0.0) == S_OK);
        level0dB = SettledLevel(host, prop);
        // Keeps the later comparisons meaningful: with a reference level of 0 each scaled
        // expectation would be 0 too, and a meter stuck at 0 would pass.
        REQUIRE(level0dB > 0.4);
        REQUIRE(level0dB < 0.6);
    }
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> bytes;
        bool used;     // the instance starts from it (and is clean) ...
        double start;  // ... at this adjustment, which it also writes back
    };
    // REG_NONE only marks the row for which nothing is written; the row with 0 bytes does create a
    // value, an empty one. Non-finite numbers are refused, while finite ones outside the range are
    // clamped. The denormal must come through exactly, not flushed to zero.
    const Case cases[] = {
        {"missing", REG_NONE, {}, false, 0.0},
        {"REG_SZ", REG_SZ, {'1', '2', 0}, false, 0.0},
        {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, false, 0.0},
        {"4 bytes", REG_BINARY, {0, 0, 0x20, 0x41}, false, 0.0},
        {"16 bytes", REG_BINARY, std::vector<BYTE>(16, 0x40), false, 0.0},
        {"0 bytes", REG_BINARY, {}, false, 0.0},
        {"NaN", REG_BINARY, image(std::nan("")), false, 0.0},
        {"+inf", REG_BINARY, image(HUGE_VAL), false, 0.0},
        {"-inf", REG_BINARY, image(-HUGE_VAL), false, 0.0},
        {"-7.3 dB", REG_BINARY, image(-7.3), true, -7.3},
        {"12 dB", REG_BINARY, image(12.0), true, 12.0},
        {"-12 dB", REG_BINARY, image(-12.0), true, -12.0},
        {"denormal", REG_BINARY, image(5e-324), true, 5e-324},
        // Outside the range: clamped, as a setter, a stream or a preset would.
        {"12.05 dB", REG_BINARY, image(12.05), true, 12.0},
        {"20 dB", REG_BINARY, image(20.0), true, 12.0},
        {"6000 dB", REG_BINARY, image(6000.0), true, 12.0},
        {"1e300 dB", REG_BINARY, image(1e300), true, 12.0},
        {"DBL_MAX dB", REG_BINARY, image(DBL_MAX), true, 12.0},
        {"-12.05 dB", REG_BINARY, image(-12.05), true, -12.0},
        {"-1e300 dB", REG_BINARY, image(-1e300), true, -12.0},
        {"-1e308 dB", REG_BINARY, image(-1e308), true, -12.0},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.what));
        // The instance before this one wrote its own default when it was released. Without the
        // delete, the row with nothing stored would find that value.
        DeleteUserDefault();
        if (c.type != REG_NONE) WriteUserDefault(c.type, c.bytes.data(), DWORD(c.bytes.size()));
        {
            VelnorObject velnor(dll, IID_ISfAudioTransformFloat);
            auto& host = velnor.host;
            auto& prop = velnor.prop;
            auto& persist = velnor.persist;
            // -99 lies outside the range and matches no row, so an output left unwritten fails the
            // check.
            double adjust = -99;
            REQUIRE(prop->GetAdjust(&adjust) == S_OK);
            CHECK(adjust == c.start);
            MeterParams params = {-99};
            REQUIRE(prop->GetParams(&params) == S_OK);
            CHECK(params.adjust == c.start);
            CHECK(persist->IsDirty() == (c.used ? S_FALSE : S_OK));
            // The meter shows the level scaled by the adjustment it holds:
            // never more than +12 dB, never less than -12 dB.
            const double level = SettledLevel(host, prop);
            // The factor is 10^(dB/20): for the 12 dB row 10^0.6 is about 3.98, so a reference
            // near 0.5 becomes about 1.99, and levels above 1 are not clipped. The 20 dB row
            // expects the same, since start holds the clamped value.
            CHECK(level == doctest::Approx(level0dB * std::pow(10.0, c.start / 20.0)).epsilon(1e-9));
        }
        // At destruction the value becomes a well-formed 8-byte image again,
        // holding the adjustment the instance had.
        double saved = -99;
        // Read only after the inner block has released the instance. ReadUserDefault answers true
        // just for REG_BINARY of 8 bytes, so the REG_SZ row must have its type replaced too. The
        // 20 dB row reads back 12.0, the NaN row 0.0.
        CHECK(ReadUserDefault(&saved));
        CHECK(saved == c.start);
    }
    // The last instance left its -12 dB in the registry, which must not become the start value of
    // another test.
    DeleteUserDefault();
}

TEST_CASE("a snapshot block that cannot be allocated: audio unchanged, the readout keeps its block, nothing leaks") {
    DeleteUserDefault();
    ProbePlugIn* filter = ProbePlugIn::Create();
    filter->Start(WAVE_FORMAT_PCM, 2, 44100);
    std::vector<BYTE> data(4410 * 4);
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
    // Works on a fresh copy each time, so a change made by one pass is caught in that pass and
    // cannot feed into the next.
    auto run = [&] {
        std::vector<BYTE> copy = data;
        GuardSample s(copy.data(), LONG(copy.size()), LONG(copy.size()));
        CHECK(filter->Transform(&s) == S_OK);
        CHECK(copy == data);
        CHECK(s.GetActualDataLength() == LONG(data.size()));
    };
    for (int i = 0; i < 3; ++i) run();
    // Kept only to compare addresses: the same block must still be there after the failed
    // allocations, and another one once they work again.
    const LevelSnapshotBlock* oldest = filter->Oldest();
    REQUIRE(oldest != nullptr);
    filter->m_failAllocations = true;
    // These five passes account for the 5 subtracted from m_allocations at the end, one failed
    // attempt each; the two numbers must change together.
    for (int i = 0; i < 5; ++i) run();
    CHECK(filter->Oldest() == oldest);
    double l = -1, r = -1;
    CHECK(filter->GetLevels(&l, &r) == S_OK);
    CHECK(std::isfinite(l));
    filter->m_failAllocations = false;
    for (int i = 0; i < 3; ++i) run();
    CHECK(filter->Oldest() != oldest);
    // Stopping gives up the blocks still held, so it has to come before allocations and frees are
    // compared. The counters are members of the filter and are read before Destroy.
    filter->StopStreaming();
    CHECK(filter->Oldest() == nullptr);
    // Allocations that succeeded were all freed (the failed ones count too).
    CHECK(filter->m_allocations - 5 == filter->m_frees);
    filter->Destroy();
}

TEST_CASE("the tail when the output pin has no buffer or downstream refuses it") {
    DeleteUserDefault();
    struct Case {
        const char* what;
        // 1 << 30 is no limit in practice; 0 makes the first request for a buffer fail.
        int buffersBeforeFailure;
        HRESULT deliver, endOfStream;
        // The first error wins: a buffer or Deliver failure hides what end of stream returned. The
        // delivered count includes refused attempts, so a failing Deliver still makes 1.
        HRESULT expected;
        int delivered, endOfStreams;
    };
    const Case cases[] = {
        {"all goes well", 1 << 30, S_OK, S_OK, S_OK, 1, 1},
        {"downstream at end of stream", 1 << 30, S_FALSE, S_FALSE, S_FALSE, 1, 1},
        // No tail, but the end of stream is passed on all the same.
        {"no delivery buffer", 0, S_OK, S_OK, VFW_E_NOT_COMMITTED, 0, 1},
        {"no delivery buffer, end of stream fails", 0, S_OK, E_UNEXPECTED, VFW_E_NOT_COMMITTED, 0, 1},
        {"Deliver fails", 1 << 30, E_FAIL, S_OK, E_FAIL, 1, 1},
        {"Deliver and end of stream fail", 1 << 30, VFW_E_WRONG_STATE, E_UNEXPECTED, VFW_E_WRONG_STATE, 1, 1},
        {"end of stream fails", 1 << 30, S_OK, E_UNEXPECTED, E_UNEXPECTED, 1, 1},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        ProbePlugIn* filter = ProbePlugIn::Create();
        ScriptedOutputPin* out = filter->Output();
        REQUIRE(out != nullptr);
        out->buffersBeforeFailure = c.buffersBeforeFailure;
        out->deliverResult = c.deliver;
        out->endOfStreamResult = c.endOfStream;
        filter->Start(WAVE_FORMAT_PCM, 2, 44100);
        std::vector<BYTE> audio(4000, 0x33);
        GuardSample s(audio.data(), LONG(audio.size()), LONG(audio.size()));
        REQUIRE(filter->Transform(&s) == S_OK);
        CHECK(filter->EndOfStream() == c.expected);
        CHECK(out->delivered == c.delivered);
        CHECK(out->endOfStreams == c.endOfStreams);
        // Holds on the failing rows as well: a sample handed out by the pin has to be given back
        // even when Deliver refused it.
        CHECK(out->AllReleased());
        if (c.delivered) {
            // The guarded buffer was zeroed to its last byte, cut to frames.
            CHECK(out->lastAllZero);
            CHECK(out->lastLength == out->bufferSize / 4 * 4);
        }
        // Whatever happened, the next real sample passes untouched and is
        // metered as audio, not as a tail.
        std::vector<BYTE> next(4000, 0x44);
        GuardSample s2(next.data(), LONG(next.size()), LONG(next.size()));
        // If tail mode stayed on after an error, this sample would be zeroed and Transform would
        // return S_FALSE instead of S_OK.
        CHECK(filter->Transform(&s2) == S_OK);
        CHECK(next == std::vector<BYTE>(4000, 0x44));
        filter->StopStreaming();
        filter->Destroy();
    }
}

TEST_CASE_FIXTURE(StaDll, "a registered window destroyed without unregistering is dropped at the next notice") {
    {
        VelnorObject velnor(dll, IID_IPersistStream);
        auto& persist = velnor.persist;
        auto& prop = velnor.prop;
        HWND a = MakeWindow(), b = MakeWindow(), c = MakeWindow();
        // Two windows fill the room for registrations, so the third is refused until one of them
        // goes.
        REQUIRE(prop->SetNotifyWindow(a, 11) == S_OK);
        REQUIRE(prop->SetNotifyWindow(b, 12) == S_OK);
        CHECK(prop->SetNotifyWindow(c, 13) == E_OUTOFMEMORY);
        DestroyWindow(a);
        // Many windows come and go meanwhile; the stale handle may even be
        // reused by one of them, which is then posted to harmlessly.
        for (int i = 0; i < 50; ++i) DestroyWindow(MakeWindow());
        GuardStream in(28);
        const auto rec = Record(3.0);
        std::memcpy(in.Buffer().data(), rec.data(), 28);
        // A successful load posts the notice. Reaching b must not depend on a, which was
        // registered first and no longer exists.
        CHECK(persist->Load(&in) == S_OK);
        CHECK(CommandsWaiting(b, VELNOR_NOTIFY_LOADED) == 1);
        // Accepted now, unlike before the load, which shows that sending the notice freed the
        // place held by a.
        CHECK(prop->SetNotifyWindow(c, 13) == S_OK);
        // The first load left the position at 28; without going back, the second would read 0
        // bytes and fail.
        in.Rewind();
        CHECK(persist->Load(&in) == S_OK);
        CHECK(CommandsWaiting(b, VELNOR_NOTIFY_LOADED) == 1);
        CHECK(CommandsWaiting(c, VELNOR_NOTIFY_LOADED) == 1);
        prop->SetNotifyWindow(b, 0);
        prop->SetNotifyWindow(c, 0);
        DestroyWindow(b);
        DestroyWindow(c);
    }
}

TEST_CASE_FIXTURE(StaDll, "every interface method called with null pointers answers an error and crashes nothing") {
    {
        CHECK(FAILED(dll.GetClassObject(CLSID_Velnor, IID_IClassFactory, nullptr)));
        ComPtr<IClassFactory> factory;
        REQUIRE(dll.GetClassObject(CLSID_Velnor, IID_IClassFactory, factory.Out()) == S_OK);
        CHECK(FAILED(factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr)));
        factory.Reset();

        VelnorObject velnor(dll, IID_IBaseFilter);
        auto& filter = velnor.filter;
        auto& prop = velnor.prop;
        auto& persist = velnor.persist;
        auto& presets = velnor.presets;
        auto& host = velnor.host;
        auto& pages = velnor.pages;
        IUnknown* faces[] = {filter, prop, persist, presets, host, pages};
        // Each interface is a separate way into QueryInterface, so the null check is tried through
        // all six.
        for (IUnknown* u : faces) CHECK(u->QueryInterface(IID_IUnknown, nullptr) == E_POINTER);

        double d = 0;
        CHECK(prop->GetParams(nullptr) == E_POINTER);
        CHECK(prop->SetParams(nullptr) == E_POINTER);
        CHECK(prop->GetInputFormat(nullptr) == E_POINTER);
        CHECK(prop->GetAdjust(nullptr) == E_POINTER);
        CHECK(prop->GetLevels(nullptr, &d) == E_POINTER);
        CHECK(prop->GetLevels(&d, nullptr) == E_POINTER);
        CHECK(prop->GetLevels(nullptr, nullptr) == E_POINTER);
        CHECK(prop->SetNotifyWindow(nullptr, 0) == S_OK);

        CHECK(persist->GetClassID(nullptr) == E_POINTER);
        CHECK(persist->Load(nullptr) == E_POINTER);
        CHECK(persist->Save(nullptr, TRUE) == E_POINTER);
        CHECK(persist->GetSizeMax(nullptr) == E_POINTER);

        CHECK(presets->GetPresetCount(nullptr) == E_POINTER);
        CHECK(FAILED(presets->GetPresetName(0, nullptr, 64)));
        CHECK(FAILED(presets->GetPresetName(0, nullptr, 0)));

        CHECK(pages->GetPages(nullptr) == E_POINTER);

        // The host interface before and after a format is known.
        CHECK(FAILED(host->GetTail(nullptr, nullptr)));
        // Null is accepted because 0 frames leave nothing to read. The same pointer with 100
        // frames must fail once processing has started.
        CHECK(SUCCEEDED(host->Process(nullptr, 0, 0)));
        REQUIRE(host->StartProcessing(2, 44100) == S_OK);
        CHECK(FAILED(host->Process(nullptr, 100, 0)));
        int frames = 100;
        const HRESULT hrTail = host->GetTail(nullptr, &frames);
        CHECK((FAILED(hrTail) || hrTail == S_FALSE));
        CHECK(FAILED(host->GetTail(nullptr, nullptr)));
        CHECK(host->StopProcessing() == S_OK);

        // The filter and its pins.
        CHECK(filter->GetClassID(nullptr) == E_POINTER);
        CHECK(FAILED(filter->GetState(0, nullptr)));
        CHECK(FAILED(filter->EnumPins(nullptr)));
        IPin* pin = nullptr;
        CHECK(FAILED(filter->FindPin(nullptr, &pin)));
        CHECK(FAILED(filter->FindPin(L"In", nullptr)));
        CHECK(FAILED(filter->QueryFilterInfo(nullptr)));
        CHECK(FAILED(filter->QueryVendorInfo(nullptr)));
        CHECK(FAILED(filter->GetSyncSource(nullptr)));
        // Null is a legal argument for this call and the next: it removes the reference clock, and
        // takes the filter out of its graph.
        CHECK(SUCCEEDED(filter->SetSyncSource(nullptr)));
        CHECK(SUCCEEDED(filter->JoinFilterGraph(nullptr, nullptr)));

        for (const wchar_t* id : {L"In", L"Out"}) {
            CAPTURE(std::string(id, id + wcslen(id)));
            ComPtr<IPin> p;
            REQUIRE(filter->FindPin(id, &p) == S_OK);
            CHECK(FAILED(p->Connect(nullptr, nullptr)));
            CHECK(FAILED(p->ReceiveConnection(nullptr, nullptr)));
            CHECK(FAILED(p->ConnectedTo(nullptr)));
            CHECK(FAILED(p->ConnectionMediaType(nullptr)));
            CHECK(FAILED(p->QueryPinInfo(nullptr)));
            CHECK(FAILED(p->QueryDirection(nullptr)));
            CHECK(FAILED(p->QueryId(nullptr)));
            // S_FALSE is a valid refusal here but does not count as FAILED, so the check is for
            // anything other than S_OK.
            CHECK(p->QueryAccept(nullptr) != S_OK);
            CHECK(FAILED(p->EnumMediaTypes(nullptr)));
            ComPtr<IMemInputPin> mem;
            if (p->QueryInterface(IID_IMemInputPin, mem.Out()) == S_OK) {
                CHECK(FAILED(mem->GetAllocator(nullptr)));
                CHECK(FAILED(mem->NotifyAllocator(nullptr, FALSE)));
                CHECK(FAILED(mem->GetAllocatorRequirements(nullptr)));
                CHECK(FAILED(mem->Receive(nullptr)));
                long done = 0;
                // A count of 1 promises a sample that the null array does not hold; done is valid,
                // so the array is the only bad argument.
                CHECK(FAILED(mem->ReceiveMultiple(nullptr, 1, &done)));
            }
        }
    }
    {
        // Created on its own, after the filter object above has been released, so the page is
        // called with no object and no site behind it.
        ComPtr<IPropertyPage> page;
        REQUIRE(dll.Create(CLSID_VelnorPropertyPage, IID_IPropertyPage, &page) == S_OK);
        CHECK(page->QueryInterface(IID_IUnknown, nullptr) == E_POINTER);
        CHECK(FAILED(page->GetPageInfo(nullptr)));
        CHECK(FAILED(page->SetObjects(1, nullptr)));
        // Letting go of objects that were never given succeeds; of a site
        // that was never given, either a no-op or unexpected: no crash.
        CHECK(page->SetObjects(0, nullptr) == S_OK);
        const HRESULT hrSite = page->SetPageSite(nullptr);
        CHECK((hrSite == S_OK || hrSite == E_UNEXPECTED));
        CHECK(FAILED(page->Activate(nullptr, nullptr, FALSE)));
        CHECK(page->TranslateAccelerator(nullptr) != S_OK);
        CHECK(page->IsPageDirty() != S_OK);
    }
}
