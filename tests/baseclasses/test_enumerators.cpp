// CEnumPins and CEnumMediaTypes: Next, Skip, Reset and Clone, references on
// what they hand out and on their owner, and VFW_E_ENUM_OUT_OF_SYNC once the
// list they walk has changed.
#include <doctest.h>

#include <string>
#include <vector>

#include "directshow_base.h"

namespace {

class ThreePinFilter;

// A pin offering `types` audio types whose subtype Data1 is the position.
class ListPin : public CBaseInputPin {
public:
    ListPin(CBaseFilter* f, CCritSec* lock, const wchar_t* name)
        : CBaseInputPin(L"ListPin", f, lock, nullptr, name) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT GetMediaType(int i, CMediaType* pmt) override {
        if (i < 0) return E_INVALIDARG;
        // A success code that marks the end of the list: with 3 types, positions 0 to 2 are filled
        // in and 3 ends it.
        if (i >= types) return VFW_S_NO_MORE_ITEMS;
        pmt->SetType(&MEDIATYPE_Audio);
        GUID sub = MEDIASUBTYPE_PCM;
        // The position goes into the subtype, and below into the format block, so a test can tell
        // which type it was handed and that the block came with it.
        sub.Data1 = DWORD(i);
        pmt->SetSubtype(&sub);
        BYTE block[4] = {BYTE(i), 1, 2, 3};
        pmt->SetFormatType(&FORMAT_WaveFormatEx);
        pmt->SetFormat(block, 4);
        return S_OK;
    }
    void ChangeTypes(int n) {
        types = n;
        // Enumerators compare this version with the one they started from; changing the number
        // alone would not make them stale.
        IncrementTypeVersion();
    }
    int types = 3;
};

class ThreePinFilter : public CBaseFilter {
public:
    explicit ThreePinFilter(bool* pDestroyed)
        : CBaseFilter(L"ThreePinFilter", nullptr, &m_cs, GUID_NULL), m_a(this, &m_cs, L"A"), m_b(this, &m_cs, L"B"),
          m_c(this, &m_cs, L"C"), m_pDestroyed(pDestroyed) {}
    // The flag belongs to the test, so it can still be read once the filter is gone.
    ~ThreePinFilter() override { *m_pDestroyed = true; }
    int GetPinCount() override { return count; }
    CBasePin* GetPin(int n) override {
        CBasePin* pins[] = {&m_a, &m_b, &m_c};
        // Bounded by count and not by the array, so after DropLastPin position 2 gives null
        // although m_c still exists.
        return n >= 0 && n < count ? pins[n] : nullptr;
    }
    void DropLastPin() {
        count--;
        IncrementPinVersion();
    }
    IBaseFilter* Filter() { return static_cast<IBaseFilter*>(this); }
    // Declared ahead of the pins that take its address, so it is built before them and destroyed
    // after them.
    CCritSec m_cs;
    ListPin m_a, m_b, m_c;
    int count = 3;
    bool* m_pDestroyed;
};

std::wstring Name(IPin* p) {
    PIN_INFO info = {};
    p->QueryPinInfo(&info);
    // QueryPinInfo hands out a reference on the filter; if it were kept, the reference checks and
    // the final destruction would fail.
    if (info.pFilter) info.pFilter->Release();
    return info.achName;
}

ULONG Refs(IUnknown* p) {
    // The pair leaves the count as it was, and Release reports that count.
    p->AddRef();
    return p->Release();
}

void ReleaseAll(IPin** pins, ULONG n) {
    for (ULONG i = 0; i < n; i++) pins[i]->Release();
}

}  // namespace

TEST_CASE("pin enumerator: Next, Skip, Reset, Clone, and out of sync after the pin list changed") {
    bool destroyed = false;
    {
        auto* f = new ThreePinFilter(&destroyed);
        // The test's own reference, given back near the end to show that the enumerators alone
        // hold the filter.
        f->Filter()->AddRef();
        IEnumPins* e = nullptr;
        REQUIRE(f->Filter()->EnumPins(&e) == S_OK);

        IPin* pins[4] = {};
        ULONG got = 99;
        // Taken once the enumerator exists, so its own hold on the filter is part of the baseline.
        const ULONG refs = Refs(f->Filter());
        CHECK(e->Next(2, pins, &got) == S_OK);
        // Required rather than checked, because the lines below use that many pointers.
        REQUIRE(got == 2);
        // A pin counts its references on its filter, which is why two pins show up here.
        CHECK(Refs(f->Filter()) == refs + 2);  // one reference per pin handed out
        CHECK(Name(pins[0]) == L"A");
        CHECK(Name(pins[1]) == L"B");
        ReleaseAll(pins, got);
        CHECK(Refs(f->Filter()) == refs);
        CHECK(e->Next(2, pins, &got) == S_FALSE);  // only one left
        REQUIRE(got == 1);
        CHECK(Name(pins[0]) == L"C");
        ReleaseAll(pins, got);
        CHECK(e->Next(1, pins, &got) == S_FALSE);
        CHECK(got == 0);
        // The count pointer may be null only when a single pin is asked for, as in the clone's
        // Next below.
        CHECK(e->Next(2, pins, nullptr) == E_INVALIDARG);  // a count needs somewhere to go
        CHECK(e->Next(1, nullptr, &got) == E_POINTER);

        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(2) == S_OK);
        IEnumPins* clone = nullptr;
        REQUIRE(e->Clone(&clone) == S_OK);  // keeps the position
        REQUIRE(clone->Next(1, pins, nullptr) == S_OK);
        CHECK(Name(pins[0]) == L"C");
        pins[0]->Release();
        // e still stands at 2 of 3, so a skip of two does not fit.
        CHECK(e->Skip(2) == S_FALSE);  // the clone's Next did not move e
        // Skipping past the end moves nothing: C is still next.
        REQUIRE(e->Next(1, pins, &got) == S_OK);
        CHECK(Name(pins[0]) == L"C");
        pins[0]->Release();
        CHECK(e->Next(1, pins, &got) == S_FALSE);
        CHECK(e->Reset() == S_OK);
        // Landing exactly on the end is a success; only the step beyond it gives S_FALSE.
        CHECK(e->Skip(3) == S_OK);
        CHECK(e->Skip(1) == S_FALSE);
        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(4) == S_FALSE);
        CHECK(e->Skip(0xFFFFFFFFu) == S_FALSE);  // no wrap of the count
        CHECK(e->Skip(3) == S_OK);               // still at the start
        // Nothing is left, which proves that Skip(3) did move to the end.
        CHECK(e->Next(1, pins, &got) == S_FALSE);
        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(0) == S_OK);
        REQUIRE(e->Next(1, pins, &got) == S_OK);
        CHECK(Name(pins[0]) == L"A");
        pins[0]->Release();
        CHECK(e->Reset() == S_OK);

        // Both enumerators are stale once the list changes, until Reset.
        f->DropLastPin();
        // Reset takes up the new version for e alone, so the clone stays stale for the checks that
        // follow.
        CHECK(e->Reset() == S_OK);
        CHECK(clone->Next(1, pins, &got) == VFW_E_ENUM_OUT_OF_SYNC);
        CHECK(got == 0);
        CHECK(clone->Skip(1) == VFW_E_ENUM_OUT_OF_SYNC);
        IEnumPins* stale = reinterpret_cast<IEnumPins*>(1);
        CHECK(clone->Clone(&stale) == VFW_E_ENUM_OUT_OF_SYNC);
        CHECK(clone->Reset() == S_OK);
        // Two pins remain of the four asked for: a short answer still hands them out, with
        // references to release.
        CHECK(clone->Next(4, pins, &got) == S_FALSE);
        CHECK(got == 2);
        ReleaseAll(pins, got);
        CHECK(e->Next(4, pins, &got) == S_FALSE);
        CHECK(got == 2);
        ReleaseAll(pins, got);

        // The enumerators keep the filter alive.
        f->Filter()->Release();
        CHECK_FALSE(destroyed);
        // With the test's reference gone, the filter must outlive the first enumerator and go with
        // the second.
        clone->Release();
        CHECK_FALSE(destroyed);
        e->Release();
        CHECK(destroyed);
    }
    // Checked outside the block, when the filter, its pins and both enumerators should have left
    // the module's count.
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("media type enumerator: task-memory copies in order, Skip, Clone, and out of sync after a change") {
    bool destroyed = false;
    {
        auto* f = new ThreePinFilter(&destroyed);
        f->Filter()->AddRef();
        IEnumMediaTypes* e = nullptr;
        REQUIRE(f->m_b.EnumMediaTypes(&e) == S_OK);
        f->Filter()->Release();  // the enumerator holds the pin, and so the filter
        CHECK_FALSE(destroyed);

        AM_MEDIA_TYPE* types[4] = {};
        ULONG got = 0;
        // Four asked for and three there, so S_FALSE comes with got at 3.
        CHECK(e->Next(4, types, &got) == S_FALSE);
        REQUIRE(got == 3);
        for (ULONG i = 0; i < got; i++) {
            CAPTURE(i);
            CHECK(types[i]->majortype == MEDIATYPE_Audio);
            CHECK(types[i]->subtype.Data1 == i);
            REQUIRE(types[i]->cbFormat == 4);
            CHECK(types[i]->pbFormat[0] == BYTE(i));
            // The caller owns both the structure and its format block, and this frees the two
            // together.
            DeleteMediaType(types[i]);
        }
        CHECK(e->Next(3, types, nullptr) == E_INVALIDARG);
        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(1) == S_OK);
        IEnumMediaTypes* clone = nullptr;
        REQUIRE(e->Clone(&clone) == S_OK);
        REQUIRE(clone->Next(1, types, nullptr) == S_OK);
        // Data1 is the position, so 1 shows that the clone took over the place e had reached.
        CHECK(types[0]->subtype.Data1 == 1u);
        DeleteMediaType(types[0]);
        CHECK(e->Skip(3) == S_FALSE);  // two left from where e was
        CHECK(e->Next(1, types, &got) == S_FALSE);
        CHECK(got == 0);
        // Unlike the pin enumerator, skipping past the end of the types ends
        // the enumeration there, as the platform's media type enumerators do.
        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(4) == S_FALSE);
        CHECK(e->Skip(1) == S_FALSE);
        CHECK(e->Next(1, types, &got) == S_FALSE);
        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(3) == S_OK);
        CHECK(e->Skip(1) == S_FALSE);
        // Skipping nothing succeeds even at the end, where any larger skip fails.
        CHECK(e->Skip(0) == S_OK);
        CHECK(e->Next(1, types, &got) == S_FALSE);
        CHECK(e->Reset() == S_OK);
        CHECK(e->Skip(0xFFFFFFFFu) == S_FALSE);
        CHECK(e->Next(1, types, &got) == S_FALSE);

        // The list shrinks from three types to one and the clone's version falls behind.
        f->m_b.ChangeTypes(1);
        CHECK(clone->Next(1, types, &got) == VFW_E_ENUM_OUT_OF_SYNC);
        CHECK(clone->Skip(1) == VFW_E_ENUM_OUT_OF_SYNC);
        IEnumMediaTypes* stale = nullptr;
        CHECK(clone->Clone(&stale) == VFW_E_ENUM_OUT_OF_SYNC);
        CHECK(clone->Reset() == S_OK);
        CHECK(clone->Next(2, types, &got) == S_FALSE);
        // Required because the next line frees types[0], which would otherwise be a pointer
        // already freed above.
        REQUIRE(got == 1);
        DeleteMediaType(types[0]);
        clone->Release();
        // The last reference of all: the enumerator lets go of the pin, and through it of the
        // filter.
        e->Release();
        CHECK(destroyed);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}
