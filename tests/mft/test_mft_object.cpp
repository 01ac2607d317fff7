// The transform "Velnor" from the registered velnor.dll, driven as a Media
// Foundation pipeline drives it: types, samples in and out, flush and drain,
// registration, and the interfaces it shares with the filter.
#include "graph_support.h"
#include "mft_support.h"

using namespace velnor_test;

namespace {

// Exercises the transform through direct IMFTransform calls, with no session in between. The test
// cases share a small wrapper that creates the object, sets the same type on both streams and
// passes one sample through. Every case declares its COM and Media Foundation scopes first, so its
// interfaces, destroyed in reverse order, go before Media Foundation shuts down. The three cases
// that set types or stream end by asking the DLL whether it may unload, which catches a transform
// left alive.
struct Mft {
    ComPtr<IMFTransform> t;
    Mft() { REQUIRE(CreateVelnorTransform(IID_IMFTransform, t.Out()) == S_OK); }
    void SetTypes(const std::vector<uint8_t>& block) {
        // The input type goes first, since the transform offers no output type until it has one.
        // ComPtr takes over the reference AudioType returns.
        ComPtr<IMFMediaType> type(AudioType(block));
        REQUIRE(t->SetInputType(0, type, 0) == S_OK);
        REQUIRE(t->SetOutputType(0, type, 0) == S_OK);
    }
    // One sample in and the one sample out.
    IMFSample* Pass(IMFSample* in) {
        REQUIRE(t->ProcessInput(0, in, 0) == S_OK);
        MFT_OUTPUT_DATA_BUFFER out = {};
        // Starts at 1 so that the check for 0 proves ProcessOutput wrote it.
        DWORD status = 1;
        // The output buffer goes in without a sample, because the transform supplies its own.
        REQUIRE(t->ProcessOutput(0, 1, &out, &status) == S_OK);
        CHECK(status == 0);
        CHECK(out.pEvents == nullptr);
        // The sample's reference passes to the caller, who must release it; the callers here hand
        // it to a ComPtr.
        return out.pSample;
    }
};

}  // namespace

TEST_CASE("refused types answer MF_E_INVALIDMEDIATYPE, set nothing and leave the transform usable") {
    ComScope com;
    MfScope mf;
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
    };
    const Case cases[] = {
        {"8-bit", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 8)},
        {"24-bit", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 24)},
        {"three channels", FmtChunk(WAVE_FORMAT_PCM, 3, 44100, 16)},
        {"64-bit float", FmtChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 64)},
    };
    const auto good = FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16);
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // A new transform for each refused format, so nothing a previous round set can hide a
        // failure.
        Mft m;
        ComPtr<IMFMediaType> bad(AudioType(c.block));
        // A refusal must be the same whether the type is only being tested or really set.
        for (DWORD flags : {DWORD(0), DWORD(MFT_SET_TYPE_TEST_ONLY)}) {
            CHECK(m.t->SetInputType(0, bad, flags) == MF_E_INVALIDMEDIATYPE);
            CHECK(m.t->SetOutputType(0, bad, flags) == MF_E_INVALIDMEDIATYPE);
        }
        ComPtr<IMFMediaType> cur;
        // Still unset after four refusals, so none of them stored its type halfway.
        CHECK(m.t->GetInputCurrentType(0, &cur) == MF_E_TRANSFORM_TYPE_NOT_SET);
        CHECK(m.t->GetOutputCurrentType(0, &cur) == MF_E_TRANSFORM_TYPE_NOT_SET);
        m.SetTypes(good);
        // With a good type in place, a refused one must not replace or clear it: the 16 bits read
        // back below are the earlier type's.
        CHECK(m.t->SetInputType(0, bad, 0) == MF_E_INVALIDMEDIATYPE);
        REQUIRE(m.t->GetInputCurrentType(0, &cur) == S_OK);
        UINT32 bits = 0;
        CHECK(cur->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits) == S_OK);
        CHECK(bits == 16);
        ComPtr<ISfPlugInProp> prop;
        // The property interface must agree with the current media type, so the format is read a
        // second time through it.
        REQUIRE(m.t->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        WAVEFORMATEX w = {};
        REQUIRE(prop->GetInputFormat(&w) == S_OK);
        CHECK(w.nChannels == 2);
        CHECK(w.wBitsPerSample == 16);
    }
    // Each round's pointers are gone by now, so S_OK means that no round leaked a transform.
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("in place: one layout for both streams, the input sample handed back with its times; flush and drain") {
    ComScope com;
    MfScope mf;
    Mft m;
    ComPtr<IMFMediaType> pcm(AudioType(FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16)));
    ComPtr<IMFMediaType> flt(AudioType(FmtChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32)));
    // 4410 frames at 44100 Hz last 0.1 s, which is the duration of 1000000 given below in 100 ns
    // units; the time 5000000 is 0.5 s.
    const auto data = MakePcm16(2, 44100, 4410);
    ComPtr<IMFSample> in(SampleOf(data, 5000000, 1000000));
    CHECK(m.t->ProcessInput(0, in, 0) == MF_E_TRANSFORM_TYPE_NOT_SET);
    ComPtr<IMFMediaType> offered;
    CHECK(m.t->GetOutputAvailableType(0, 0, &offered) == MF_E_TRANSFORM_TYPE_NOT_SET);
    CHECK(m.t->SetInputType(0, pcm, MFT_SET_TYPE_TEST_ONLY) == S_OK);
    // The test-only call succeeded but stored nothing, so there is still no input type to derive
    // an output from.
    CHECK(m.t->GetOutputAvailableType(0, 0, &offered) == MF_E_TRANSFORM_TYPE_NOT_SET);
    REQUIRE(m.t->SetInputType(0, pcm, 0) == S_OK);
    REQUIRE(m.t->GetOutputAvailableType(0, 0, &offered) == S_OK);
    BOOL same = FALSE;
    CHECK(offered->Compare(pcm, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same) == S_OK);
    CHECK(same);
    // Index 1 is already past the end: the input's own layout is the only output offered.
    CHECK(m.t->GetOutputAvailableType(0, 1, &offered) == MF_E_NO_MORE_TYPES);
    // Refused because it differs from the PCM input; the two streams must share one layout.
    CHECK(m.t->SetOutputType(0, flt, 0) == MF_E_INVALIDMEDIATYPE);
    CHECK(m.t->SetInputType(1, pcm, 0) == MF_E_INVALIDSTREAMNUMBER);
    REQUIRE(m.t->SetOutputType(0, pcm, 0) == S_OK);
    MFT_OUTPUT_STREAM_INFO info = {};
    REQUIRE(m.t->GetOutputStreamInfo(0, &info) == S_OK);
    CHECK(info.dwFlags == DWORD(MFT_OUTPUT_STREAM_PROVIDES_SAMPLES));

    ComPtr<IMFSample> out(m.Pass(in));
    // The same pointer comes back, so the bytes are compared with the separate vector below;
    // comparing the two samples would prove nothing.
    CHECK(out.p == in.p);
    LONGLONG time = 0, duration = 0;
    CHECK(out->GetSampleTime(&time) == S_OK);
    CHECK(out->GetSampleDuration(&duration) == S_OK);
    CHECK(time == 5000000);
    CHECK(duration == 1000000);
    CHECK(BytesOf(out) == data);
    MFT_OUTPUT_DATA_BUFFER none = {};
    DWORD status = 0;
    CHECK(m.t->ProcessOutput(0, 1, &none, &status) == MF_E_TRANSFORM_NEED_MORE_INPUT);

    // A second sample waits for the first to leave; a flush drops it.
    REQUIRE(m.t->ProcessInput(0, in, 0) == S_OK);
    CHECK(m.t->ProcessInput(0, in, 0) == MF_E_NOTACCEPTING);
    // The type is locked while a sample is held, even against setting the same type again.
    CHECK(m.t->SetInputType(0, pcm, 0) == MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
    DWORD flags = 0;
    CHECK(m.t->GetOutputStatus(&flags) == S_OK);
    CHECK(flags == DWORD(MFT_OUTPUT_STATUS_SAMPLE_READY));
    CHECK(m.t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0) == S_OK);
    CHECK(m.t->ProcessOutput(0, 1, &none, &status) == MF_E_TRANSFORM_NEED_MORE_INPUT);
    CHECK(m.t->GetInputStatus(0, &flags) == S_OK);
    CHECK(flags == DWORD(MFT_INPUT_STATUS_ACCEPT_DATA));
    // A drain delivers what was taken, then asks for more.
    REQUIRE(m.t->ProcessInput(0, in, 0) == S_OK);
    CHECK(m.t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0) == S_OK);
    MFT_OUTPUT_DATA_BUFFER drained = {};
    REQUIRE(m.t->ProcessOutput(0, 1, &drained, &status) == S_OK);
    CHECK(drained.pSample == in.p);
    // This pointer sits in a plain struct, so the reference ProcessOutput gave must be released by
    // hand.
    drained.pSample->Release();
    CHECK(m.t->ProcessOutput(0, 1, &none, &status) == MF_E_TRANSFORM_NEED_MORE_INPUT);
    // These locals would otherwise live to the end of the case, and a live transform would keep
    // the DLL from answering S_OK.
    out.Reset();
    in.Reset();
    m.t.Reset();
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("levels through the transform are the engine's for the same samples, PCM and float") {
    ComScope com;
    MfScope mf;
    DeleteUserDefault();
    for (const StreamFormat& c : kStreamFormats) {
        CAPTURE(c.tag);
        CAPTURE(c.channels);
        const int rate = 48000;
        Mft m;
        m.SetTypes(FmtChunk(c.tag, c.channels, rate, c.bits));
        REQUIRE(m.t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0) == S_OK);
        ComPtr<ISfPlugInProp> prop;
        REQUIRE(m.t->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        // Set before the first sample, so the whole stream gets the adjustment that
        // CheckStreamLevels is given below.
        REQUIRE(prop->SetAdjust(-2.0) == S_OK);
        const auto sent = PassTestAudio(c, rate, [&](int b, const std::vector<uint8_t>& data) {
            // Block b is stamped at b times 0.2 s, so block 3 starts at 6000000. The LL suffix
            // keeps the product in 64 bits.
            ComPtr<IMFSample> in(SampleOf(data, b * 2000000LL, 2000000));
            ComPtr<IMFSample> out(m.Pass(in));
            return BytesOf(out);
        });
        CheckStreamLevels(prop, sent, c.tag, c.channels, rate, 500, -2.0);
    }
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("MFTEnumEx finds Velnor among the audio effects for PCM and float; unregistering removes it") {
    ComScope com;
    MfScope mf;
    EnsureVelnorRegistered();
    auto listed = [](const GUID& subtype) {
        MFT_REGISTER_TYPE_INFO t = {MFMediaType_Audio, subtype};
        IMFActivate** acts = nullptr;
        UINT32 n = 0;
        REQUIRE(MFTEnumEx(MFT_CATEGORY_AUDIO_EFFECT, MFT_ENUM_FLAG_ALL, &t, &t, &acts, &n) == S_OK);
        bool found = false;
        // The loop runs on after a match because each activation object must be released before
        // the array is freed.
        for (UINT32 i = 0; i < n; i++) {
            CLSID clsid = GUID_NULL;
            if (SUCCEEDED(acts[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) && clsid == CLSID_VelnorTransform)
                found = true;
            acts[i]->Release();
        }
        CoTaskMemFree(acts);
        return found;
    };
    CHECK(listed(MFAudioFormat_PCM));
    CHECK(listed(MFAudioFormat_Float));
    // Shows that the listing really filters by subtype; otherwise the two checks above would prove
    // little.
    CHECK_FALSE(listed(MFAudioFormat_MP3));
    REQUIRE(RunRegsvr32(VelnorDllPath(), true) == 0);
    // A failed CHECK does not end the case, so the DLL is registered again below even if this one
    // fails.
    CHECK_FALSE(listed(MFAudioFormat_PCM));
    REQUIRE(RunRegsvr32(VelnorDllPath()) == 0);
    CHECK(listed(MFAudioFormat_PCM));
}

TEST_CASE("one identity, the page and persistence the transform shares with the filter") {
    ComScope com;
    MfScope mf;
    DeleteUserDefault();
    Mft m;
    ComPtr<IUnknown> identity;
    REQUIRE(m.t->QueryInterface(IID_IUnknown, identity.Out()) == S_OK);
    for (const IID& iid : {IID_ISfPlugInProp, IID_ISpecifyPropertyPages, IID_IPersistStream, IID_IPersist}) {
        ComPtr<IUnknown> p, back;
        REQUIRE(m.t->QueryInterface(iid, p.Out()) == S_OK);
        REQUIRE(p->QueryInterface(IID_IUnknown, back.Out()) == S_OK);
        // COM requires every interface of an object to return the same IUnknown pointer, so equal
        // pointers prove one object.
        CHECK(back.p == identity.p);
    }
    ComPtr<ISpecifyPropertyPages> pages;
    REQUIRE(m.t->QueryInterface(IID_ISpecifyPropertyPages, pages.Out()) == S_OK);
    CAUUID cauuid = {};
    REQUIRE(pages->GetPages(&cauuid) == S_OK);
    // REQUIRE rather than CHECK, since the next line reads the first element.
    REQUIRE(cauuid.cElems == 1);
    CHECK(cauuid.pElems[0] == CLSID_VelnorPropertyPage);
    CoTaskMemFree(cauuid.pElems);
    ComPtr<IPersistStream> persist;
    REQUIRE(m.t->QueryInterface(IID_IPersistStream, persist.Out()) == S_OK);
    CLSID clsid = {};
    CHECK(persist->GetClassID(&clsid) == S_OK);
    // Persistence is shared with the filter, yet the class reported must be the transform's own.
    CHECK(clsid == CLSID_VelnorTransform);
}
