// The DMO "Velnor" from the registered velnor.dll, driven as a DMO host
// drives it: types, buffers in and out, flush, drain, and the interfaces it
// shares with the filter.
#include "dmo_support.h"
#include "graph_support.h"
#include "memory_stream.h"

using namespace velnor_test;

namespace {

// Owns one DMO made without an outer object, and a failed creation ends the test case at once. The
// unload checks need the object gone, so a case either lets this struct leave scope first or calls
// obj.Reset().
struct Dmo {
    ComPtr<IMediaObject> obj;
    Dmo() { REQUIRE(CreateVelnorDmo(nullptr, IID_IMediaObject, obj.Out()) == S_OK); }
    // Sets the same type on both sides, input first, because the output offers just what the input
    // holds. t ends with this call, so later reads count on the object not pointing into it.
    void SetTypes(const std::vector<uint8_t>& block) {
        DmoType t(block);
        REQUIRE(obj->SetInputType(0, &t.mt, 0) == S_OK);
        REQUIRE(obj->SetOutputType(0, &t.mt, 0) == S_OK);
    }
    // One input buffer through, collected from outputs of `outMax` bytes.
    std::vector<DMO_OUTPUT_DATA_BUFFER> Pass(VectorBuffer& in, DWORD flags, REFERENCE_TIME t, REFERENCE_TIME len,
                                             DWORD outMax, std::vector<uint8_t>& out,
                                             std::vector<DWORD>* pLengths = nullptr) {
        // Only one buffer goes in per call. The loop below has to drain it, since a second
        // ProcessInput is refused with DMO_E_NOTACCEPTING while data is pending.
        REQUIRE(obj->ProcessInput(0, &in, flags, t, len) == S_OK);
        std::vector<DMO_OUTPUT_DATA_BUFFER> pieces;
        // The bound turns an object that never stops reporting INCOMPLETE into a finished loop
        // with far too many pieces, not a hang.
        for (int guard = 0; guard < 1000; guard++) {
            VectorBuffer ob(outMax);
            DMO_OUTPUT_DATA_BUFFER o = {};
            o.pBuffer = &ob;
            DWORD status = 0;
            const HRESULT hr = obj->ProcessOutput(0, 1, &o, &status);
            // S_FALSE is a success code, so it passes here and is told apart on the next line. It
            // means no output was produced, and no piece is recorded for it.
            REQUIRE(SUCCEEDED(hr));
            if (hr == S_FALSE) break;
            const auto d = ob.Data();
            out.insert(out.end(), d.begin(), d.end());
            if (pLengths) pLengths->push_back(DWORD(d.size()));
            // ob ends with this iteration, so the pointer is cleared before the record is kept.
            // Callers may use the status and times of a returned piece, but not its buffer; the
            // bytes are already in out.
            o.pBuffer = nullptr;
            pieces.push_back(o);
            CHECK(ob.refs == 1);  // not kept
            // INCOMPLETE says more output waits for the same input. Without the flag the input is
            // used up and the next Pass may start.
            if (!(o.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) break;
        }
        return pieces;
    }
};

}  // namespace

// Each row is tried twice: on an object with no types, where nothing may become set, and over an
// accepted type, which must survive the refusal.
TEST_CASE("refused types answer DMO_E_TYPE_NOT_ACCEPTED, set nothing and leave the object usable") {
    ComScope com;
    // The block, major type and compression flag vary separately. The "video" and "compressed"
    // rows carry a good block, so only major or temporal can be the ground for refusing them.
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        GUID major;
        BOOL temporal;
    };
    auto shortBlock = FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16);
    // Fourteen bytes end just before wBitsPerSample, which a WAVEFORMATEX holds at offset 14, so
    // the sample size cannot be read from this block.
    shortBlock.resize(14);
    const Case cases[] = {
        {"8-bit", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 8), MEDIATYPE_Audio, FALSE},
        {"24-bit", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 24), MEDIATYPE_Audio, FALSE},
        {"three channels", FmtChunk(WAVE_FORMAT_PCM, 3, 44100, 16), MEDIATYPE_Audio, FALSE},
        {"64-bit float", FmtChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 64), MEDIATYPE_Audio, FALSE},
        {"rate 0", FmtChunk(WAVE_FORMAT_PCM, 2, 0, 16), MEDIATYPE_Audio, FALSE},
        {"video", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16), MEDIATYPE_Video, FALSE},
        {"compressed", FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16), MEDIATYPE_Audio, TRUE},
        {"short block", shortBlock, MEDIATYPE_Audio, FALSE},
    };
    const auto good = FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16);
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // A new object for each row, because the DMO_E_TYPE_NOT_SET checks below would fail on one
        // that still held the good type of the row before.
        Dmo d;
        ComPtr<ISfPlugInProp> prop;
        REQUIRE(d.obj->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        DmoType bad(c.block, c.major);
        bad.mt.bTemporalCompression = c.temporal;
        // A test-only call must give the same answer as a real one. The flags of 0 ask for a real
        // change, so the checks after the loop show that the refusal stored nothing.
        for (DWORD flags : {DWORD(0), DWORD(DMO_SET_TYPEF_TEST_ONLY)}) {
            CHECK(d.obj->SetInputType(0, &bad.mt, flags) == HRESULT(DMO_E_TYPE_NOT_ACCEPTED));
            CHECK(d.obj->SetOutputType(0, &bad.mt, flags) == HRESULT(DMO_E_TYPE_NOT_ACCEPTED));
        }
        DMO_MEDIA_TYPE cur = {};
        CHECK(d.obj->GetInputCurrentType(0, &cur) == HRESULT(DMO_E_TYPE_NOT_SET));
        CHECK(d.obj->GetOutputCurrentType(0, &cur) == HRESULT(DMO_E_TYPE_NOT_SET));
        WAVEFORMATEX w = {};
        // The property interface reads the same state as the DMO's type calls, but reports a
        // missing type with the DirectShow code, not the DMO one.
        CHECK(prop->GetInputFormat(&w) == VFW_E_NOT_CONNECTED);
        // Over an accepted type the refusal keeps the type held.
        d.SetTypes(good);
        CHECK(d.obj->SetInputType(0, &bad.mt, 0) == HRESULT(DMO_E_TYPE_NOT_ACCEPTED));
        // The returned type has its own format block, which the caller must free; hence REQUIRE
        // before pbFormat is read and MoFreeMediaType after it.
        REQUIRE(d.obj->GetInputCurrentType(0, &cur) == S_OK);
        CHECK(cur.cbFormat == good.size());
        CHECK(std::memcmp(cur.pbFormat, good.data(), good.size()) == 0);
        MoFreeMediaType(&cur);
        REQUIRE(prop->GetInputFormat(&w) == S_OK);
        CHECK(w.wBitsPerSample == 16);
        CHECK(w.nChannels == 2);
    }
    // By now the objects and interface pointers of all rows have left scope, so a reference leaked
    // on a refusal path would show here.
    CHECK(VelnorCanUnloadNow() == S_OK);
}

// One object is walked through its states, so the order of the calls is the test: no types, input
// only, both types, data pending, flushed, cleared.
TEST_CASE("in place: output and input share one layout; test-only sets nothing; calls out of order are refused") {
    ComScope com;
    Dmo d;
    DmoType pcm(FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16));
    DmoType flt(FmtChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32));
    DmoType mono(FmtChunk(WAVE_FORMAT_PCM, 1, 44100, 16));
    VectorBuffer in(std::vector<uint8_t>(400, 7));
    CHECK(d.obj->ProcessInput(0, &in, 0, 0, 0) == HRESULT(DMO_E_TYPE_NOT_SET));
    // With no input type there is nothing to offer, so even index 0 is past the end. Once the
    // input is set, index 0 succeeds and index 1 ends the list.
    CHECK(d.obj->GetOutputType(0, 0, nullptr) == HRESULT(DMO_E_NO_MORE_ITEMS));
    CHECK(d.obj->SetInputType(0, &pcm.mt, DMO_SET_TYPEF_TEST_ONLY) == S_OK);
    DMO_MEDIA_TYPE cur = {};
    CHECK(d.obj->GetInputCurrentType(0, &cur) == HRESULT(DMO_E_TYPE_NOT_SET));
    // Stream 0 is the only one this object has, so index 1 fails even with a type that would be
    // accepted.
    CHECK(d.obj->SetInputType(1, &pcm.mt, 0) == HRESULT(DMO_E_INVALIDSTREAMINDEX));
    REQUIRE(d.obj->SetInputType(0, &pcm.mt, 0) == S_OK);
    // The output offers exactly the input's type and takes no other layout.
    DMO_MEDIA_TYPE offered = {};
    REQUIRE(d.obj->GetOutputType(0, 0, &offered) == S_OK);
    CHECK(std::memcmp(offered.pbFormat, pcm.format.data(), pcm.format.size()) == 0);
    MoFreeMediaType(&offered);
    CHECK(d.obj->GetOutputType(0, 1, nullptr) == HRESULT(DMO_E_NO_MORE_ITEMS));
    // This float layout is accepted elsewhere when set on both sides, so the refusal comes from
    // its mismatch with the PCM input.
    CHECK(d.obj->SetOutputType(0, &flt.mt, 0) == HRESULT(DMO_E_TYPE_NOT_ACCEPTED));
    CHECK(d.obj->SetOutputType(0, &mono.mt, 0) == HRESULT(DMO_E_TYPE_NOT_ACCEPTED));
    // The input type alone is not enough: data is refused until the output type is set too.
    CHECK(d.obj->ProcessInput(0, &in, 0, 0, 0) == HRESULT(DMO_E_TYPE_NOT_SET));
    REQUIRE(d.obj->SetOutputType(0, &pcm.mt, 0) == S_OK);
    REQUIRE(d.obj->ProcessInput(0, &in, 0, 0, 0) == S_OK);
    // The first buffer is still pending, as no ProcessOutput has taken it. GetInputStatus must
    // agree, so the accept bit is clear below.
    CHECK(d.obj->ProcessInput(0, &in, 0, 0, 0) == HRESULT(DMO_E_NOTACCEPTING));
    DWORD status = 0;
    CHECK(d.obj->GetInputStatus(0, &status) == S_OK);
    CHECK(status == 0);
    // Flush drops what was pending: no output, input accepted again.
    CHECK(d.obj->Flush() == S_OK);
    // The object held a reference to the pending buffer, and the flush must give it back. Only the
    // test's own reference is left.
    CHECK(in.refs == 1);
    VectorBuffer ob(4096);
    DMO_OUTPUT_DATA_BUFFER o = {};
    o.pBuffer = &ob;
    CHECK(d.obj->ProcessOutput(0, 1, &o, &status) == S_FALSE);
    CHECK(ob.length == 0);
    CHECK(d.obj->GetInputStatus(0, &status) == S_OK);
    CHECK(status == DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
    // Clearing a type empties the slot and stops the stream.
    CHECK(d.obj->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR) == S_OK);
    CHECK(d.obj->GetInputCurrentType(0, &cur) == HRESULT(DMO_E_TYPE_NOT_SET));
    // The output type was never cleared by the test, yet losing the input type is enough to have
    // data refused.
    CHECK(d.obj->ProcessInput(0, &in, 0, 0, 0) == HRESULT(DMO_E_TYPE_NOT_SET));
    // d lives to the end of the case, so its object must be released by hand before the unload
    // check.
    d.obj.Reset();
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("bytes leave unchanged in whole-frame pieces that carry their share of the input's times") {
    ComScope com;
    struct Case {
        WORD tag, channels, bits;
        DWORD inBytes, outMax;
        DWORD flags;
    };
    // The rows cover three situations: start and length given, start only, and neither. Output
    // pieces may claim only the times that the input had.
    const DWORD timed = DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    const Case cases[] = {
        {WAVE_FORMAT_PCM, 2, 16, 7056, 16384, timed},  // one piece: the input's own times
        {WAVE_FORMAT_PCM, 2, 16, 10002, 4095, timed},  // pieces of 4092; a partial frame at the end
        {WAVE_FORMAT_IEEE_FLOAT, 1, 32, 8000, 3000, DMO_INPUT_DATA_BUFFERF_TIME},
        {WAVE_FORMAT_IEEE_FLOAT, 2, 32, 4096, 4096, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.tag);
        CAPTURE(c.inBytes);
        CAPTURE(c.outMax);
        Dmo d;
        d.SetTypes(FmtChunk(c.tag, c.channels, 44100, c.bits));
        std::vector<uint8_t> data(c.inBytes);
        // As 37 is odd, the pattern (11, 48, 85, ...) repeats only after 256 bytes. A piece of
        // 4092 or 3000 bytes that is lost, doubled or misplaced therefore shows in the comparison
        // with data.
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 37 + 11);
        VectorBuffer in(data);
        // The length is 80 ms in 100 ns units, while 7056 bytes of this PCM last 40 ms (1764
        // frames at 44100 Hz). The pieces must thus divide the length given, not one worked out
        // from the byte count.
        const REFERENCE_TIME t0 = 12345678, len = 800000;
        std::vector<uint8_t> out;
        std::vector<DWORD> lengths;
        const auto pieces = d.Pass(in, c.flags, t0, len, c.outMax, out, &lengths);
        CHECK(out == data);
        CHECK(in.refs == 1);
        REQUIRE(!pieces.empty());
        const DWORD align = c.channels * c.bits / 8;
        REFERENCE_TIME next = t0, total = 0;
        for (size_t i = 0; i < pieces.size(); i++) {
            const DMO_OUTPUT_DATA_BUFFER& p = pieces[i];
            CHECK(bool(p.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) == (i + 1 < pieces.size()));
            // Only the last piece may end inside a frame. For 10002 bytes the pieces are 4092,
            // 4092 and 1818, the last being 454 frames and 2 bytes.
            if (i + 1 < pieces.size()) CHECK(lengths[i] % align == 0);
            // Bit 1 of the input flags is the sync point. It marks the start of the input, so the
            // first piece alone carries it on.
            CHECK(bool(p.dwStatus & DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT) == (i == 0 && (c.flags & 1)));
            CHECK(bool(p.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) == bool(c.flags & DMO_INPUT_DATA_BUFFERF_TIME));
            if (p.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) {
                // next is the end of the piece before when lengths are given, else its start.
                // Pieces may therefore not overlap or run backwards.
                CHECK(p.rtTimestamp >= next);
                next = p.rtTimestamp;
            }
            if (p.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH) {
                CHECK(p.rtTimestamp == next);
                next += p.rtTimelength;
                total += p.rtTimelength;
            }
        }
        // The shares must add up to the input's length exactly, so rounding in one piece has to be
        // made good in another.
        if (c.flags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) CHECK(total == len);
        if (pieces.size() == 1 && (c.flags & DMO_INPUT_DATA_BUFFERF_TIME)) CHECK(pieces[0].rtTimestamp == t0);
        // The output size is first cut to whole frames, then the division rounds up: 4095 becomes
        // 4092, and (10002 + 4091) / 4092 gives 3 pieces.
        CHECK(pieces.size() == (c.inBytes + c.outMax / align * align - 1) / (c.outMax / align * align));
    }
    CHECK(VelnorCanUnloadNow() == S_OK);
}

// Each format gets its own object. The audio goes through ProcessInput and ProcessOutput, and the
// levels are then read through the property interface of the same object.
TEST_CASE("levels through the DMO are the engine's for the same buffers, PCM and float; freeing the resources rests the needles") {
    ComScope com;
    DeleteUserDefault();
    for (const StreamFormat& c : kStreamFormats) {
        CAPTURE(c.tag);
        CAPTURE(c.channels);
        const int rate = 48000;
        Dmo d;
        d.SetTypes(FmtChunk(c.tag, c.channels, rate, c.bits));
        ComPtr<ISfPlugInProp> prop;
        REQUIRE(d.obj->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        // The same 3.0 goes to CheckStreamLevels below, so the expected levels include the
        // adjustment.
        REQUIRE(prop->SetAdjust(3.0) == S_OK);
        REQUIRE(d.obj->Discontinuity(0) == S_OK);
        // The callback gets one block at a time and hands back what the DMO put out. No time flags
        // are set, so the metering has to work without timestamps.
        const auto sent = PassTestAudio(c, rate, [&](int, const std::vector<uint8_t>& data) {
            VectorBuffer in(data);
            std::vector<uint8_t> out;
            d.Pass(in, 0, 0, 0, 1 << 20, out);
            return out;
        });
        // 500 ms: past the oldest block's span of 0.2 s.
        const Levels want = CheckStreamLevels(prop, sent, c.tag, c.channels, rate, 500, 3.0);
        double l = -1, r = -1;
        // A flush ends the stream, not the readout; freeing the resources does.
        REQUIRE(d.obj->Flush() == S_OK);
        REQUIRE(prop->GetLevels(&l, &r) == S_OK);
        // The comparison is exact: the flush may not alter the reading at all.
        CHECK(l == want.left);
        REQUIRE(d.obj->FreeStreamingResources() == S_OK);
        REQUIRE(prop->GetLevels(&l, &r) == S_OK);
        CHECK(l == 0.0);
        CHECK(r == 0.0);
    }
    CHECK(VelnorCanUnloadNow() == S_OK);
}

// Process takes no output buffer and works straight on the caller's memory, but needs both types
// set just as ProcessInput does.
TEST_CASE("in-place Process meters without touching the data; Clone carries the types and the adjustment") {
    ComScope com;
    Dmo d;
    ComPtr<IMediaObjectInPlace> inplace;
    REQUIRE(d.obj->QueryInterface(IID_IMediaObjectInPlace, inplace.Out()) == S_OK);
    std::vector<uint8_t> data = MakePcm16(2, 44100, 4410);
    // Process gets a writable pointer, so only a copy taken beforehand can show that it wrote
    // nothing.
    const std::vector<uint8_t> copy = data;
    CHECK(inplace->Process(ULONG(data.size()), data.data(), 0, 0) == HRESULT(DMO_E_TYPE_NOT_SET));
    d.SetTypes(FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16));
    CHECK(inplace->Process(ULONG(data.size()), data.data(), 0, DMO_INPLACE_NORMAL) == S_OK);
    CHECK(data == copy);
    // 0x80 is neither DMO_INPLACE_NORMAL nor DMO_INPLACE_ZERO, and an unknown flag is refused, not
    // ignored.
    CHECK(inplace->Process(ULONG(data.size()), data.data(), 0, 0x80) == E_INVALIDARG);
    // Starts at -1 so that a call which returns S_OK without writing the value fails the check for
    // 0.
    REFERENCE_TIME latency = -1;
    CHECK(inplace->GetLatency(&latency) == S_OK);
    CHECK(latency == 0);
    ComPtr<ISfPlugInProp> prop;
    REQUIRE(d.obj->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
    // Set before the clone is made, and different from the 0 that adjust starts with below, so the
    // value read back can only come from the clone.
    REQUIRE(prop->SetAdjust(-4.5) == S_OK);
    ComPtr<IMediaObjectInPlace> clone;
    REQUIRE(inplace->Clone(&clone) == S_OK);
    ComPtr<IMediaObject> cloneObj;
    REQUIRE(clone->QueryInterface(IID_IMediaObject, cloneObj.Out()) == S_OK);
    DMO_MEDIA_TYPE cur = {};
    // No type was ever set on the clone directly, so what it reports must have come over with
    // Clone.
    REQUIRE(cloneObj->GetOutputCurrentType(0, &cur) == S_OK);
    // Sixteen bytes cover the fields up to wBitsPerSample and leave out whatever may follow them
    // in the held block.
    CHECK(std::memcmp(cur.pbFormat, FmtChunk(WAVE_FORMAT_PCM, 2, 44100, 16).data(), 16) == 0);
    MoFreeMediaType(&cur);
    ComPtr<ISfPlugInProp> cloneProp;
    REQUIRE(clone->QueryInterface(IID_ISfPlugInProp, cloneProp.Out()) == S_OK);
    double adjust = 0;
    CHECK(cloneProp->GetAdjust(&adjust) == S_OK);
    CHECK(adjust == -4.5);
    CHECK(clone.p != inplace.p);
    // Both objects must be gone for the unload check, and all these pointers live to the end of
    // the case, so each is released by hand.
    prop.Reset();
    inplace.Reset();
    d.obj.Reset();
    cloneProp.Reset();
    cloneObj.Reset();
    clone.Reset();
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("one identity, aggregation, the page, persistence and the class id the DMO shares with the filter") {
    ComScope com;
    DeleteUserDefault();
    {
        // Declared first so that it is destroyed last: the inner object and the pointers taken
        // from it count their references on outer.
        OuterUnknown outer;
        ComPtr<IUnknown> inner;
        REQUIRE(CreateVelnorDmo(&outer, IID_IUnknown, inner.Out()) == S_OK);
        // An outer object must receive the inner one's own IUnknown, so asking for another
        // interface at creation fails. inner served as the out pointer here, so the object is made
        // anew on the next line.
        CHECK(CreateVelnorDmo(&outer, IID_IMediaObject, inner.Out()) == E_NOINTERFACE);  // only IUnknown aggregated
        REQUIRE(CreateVelnorDmo(&outer, IID_IUnknown, inner.Out()) == S_OK);
        // Taken after creation, so the checks below measure just what the interface pointers add
        // and give back.
        const LONG before = outer.refs;
        ComPtr<IMediaObject> obj;
        REQUIRE(inner->QueryInterface(IID_IMediaObject, obj.Out()) == S_OK);
        CHECK(outer.refs == before + 1);
        ComPtr<IUnknown> viaObj;
        REQUIRE(obj->QueryInterface(IID_IUnknown, viaObj.Out()) == S_OK);
        // Under aggregation an inner interface must answer IUnknown with the outer object;
        // otherwise the two would look like separate objects to a client.
        CHECK(viaObj.p == static_cast<IUnknown*>(&outer));
        viaObj.Reset();
        obj.Reset();
        CHECK(outer.refs == before);
    }
    ComPtr<IMediaObject> a;
    REQUIRE(CreateVelnorDmo(nullptr, IID_IMediaObject, a.Out()) == S_OK);
    const IID iids[] = {IID_IMediaObjectInPlace, IID_ISfPlugInProp, IID_ISpecifyPropertyPages, IID_IPersistStream,
                        IID_IPersist};
    ComPtr<IUnknown> identity;
    REQUIRE(a->QueryInterface(IID_IUnknown, identity.Out()) == S_OK);
    // COM identity: asked for IUnknown, every interface of an object must return the same pointer,
    // which is how clients tell whether two pointers mean one object.
    for (const IID& iid : iids) {
        ComPtr<IUnknown> p, back;
        REQUIRE(a->QueryInterface(iid, p.Out()) == S_OK);
        REQUIRE(p->QueryInterface(IID_IUnknown, back.Out()) == S_OK);
        CHECK(back.p == identity.p);
    }
    ComPtr<IBaseFilter> notAFilter;
    CHECK(a->QueryInterface(IID_IBaseFilter, notAFilter.Out()) == E_NOINTERFACE);
    ComPtr<ISpecifyPropertyPages> pages;
    REQUIRE(a->QueryInterface(IID_ISpecifyPropertyPages, pages.Out()) == S_OK);
    CAUUID cauuid = {};
    REQUIRE(pages->GetPages(&cauuid) == S_OK);
    // REQUIRE, not CHECK, because the next line reads element 0. The array belongs to the caller,
    // who frees it with CoTaskMemFree.
    REQUIRE(cauuid.cElems == 1);
    CHECK(cauuid.pElems[0] == CLSID_VelnorPropertyPage);
    CoTaskMemFree(cauuid.pElems);
    // Saved by the DMO, loaded by the filter: one record for every form.
    ComPtr<IPersistStream> persist;
    REQUIRE(a->QueryInterface(IID_IPersistStream, persist.Out()) == S_OK);
    CLSID clsid = {};
    CHECK(persist->GetClassID(&clsid) == S_OK);
    CHECK(clsid == CLSID_VelnorDmo);
    ComPtr<ISfPlugInProp> prop;
    REQUIRE(a->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
    REQUIRE(prop->SetAdjust(7.3) == S_OK);
    CHECK(persist->IsDirty() == S_OK);
    ComPtr<IStream> stream;
    stream.p = StreamOf({});
    // TRUE asks Save to clear the dirty mark that SetAdjust set, so IsDirty must change from S_OK
    // to S_FALSE.
    REQUIRE(persist->Save(stream, TRUE) == S_OK);
    CHECK(persist->IsDirty() == S_FALSE);
    CHECK(Contents(stream).size() == 28);
    ComPtr<IPersistStream> filterPersist;
    REQUIRE(CreateVelnor(IID_IPersistStream, filterPersist.Out()) == S_OK);
    LARGE_INTEGER zero = {};
    // Save leaves the stream position behind the 28 bytes it wrote; without going back to the
    // start, Load would find nothing to read.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    REQUIRE(filterPersist->Load(stream) == S_OK);
    ComPtr<ISfPlugInProp> filterProp;
    REQUIRE(filterPersist->QueryInterface(IID_ISfPlugInProp, filterProp.Out()) == S_OK);
    double adjust = 0;
    CHECK(filterProp->GetAdjust(&adjust) == S_OK);
    // 7.3 has no exact binary form and would come back as about 7.3000002 from a float, so
    // equality shows that the record keeps the full double.
    CHECK(adjust == 7.3);
}
