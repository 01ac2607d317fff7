// CMediaType and the task-memory helpers: deep copies of format blocks,
// comparison, and that every block and pUnk reference is given back.
#include <doctest.h>

#include <cstring>
#include <set>

#include "directshow_base.h"

namespace {

// Counts the task allocator's live blocks while registered.
class MallocSpy : public IMallocSpy {
public:
    // Hands out the pointer without a count, since the spy is an automatic variable of the test
    // and its lifetime does not hang on references.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts keep COM from ever seeing zero, so the spy must be revoked before its scope
    // ends.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cb) override { return cb; }
    STDMETHODIMP_(void*) PostAlloc(void* p) override {
        // A failed allocation arrives as null and is left out, so the set holds addresses of real
        // blocks.
        if (p) live.insert(p);
        return p;
    }
    STDMETHODIMP_(void*) PreFree(void* p, BOOL) override {
        // Erasing an address that is not in the set does nothing, so blocks allocated before the
        // spy was registered do no harm when freed.
        if (p) live.erase(p);
        return p;
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* p, SIZE_T cb, void** pp, BOOL) override {
        *pp = p;
        return cb;
    }
    STDMETHODIMP_(void*) PostRealloc(void* p, BOOL) override { return p; }
    STDMETHODIMP_(void*) PreGetSize(void* p, BOOL) override { return p; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cb, BOOL) override { return cb; }
    STDMETHODIMP_(void*) PreDidAlloc(void* p, BOOL) override { return p; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int f) override { return f; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}
    std::set<void*> live;
};

// Stands in for pUnk. Release does not delete, so the test can still read refs once every holder
// has let go.
struct Counted : IUnknown {
    LONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
};

// Builds a PCM type whose block counts up from fill: Audio(1, 20) holds the bytes 1 to 20. cb may
// be at most 64, the size of the local array.
CMediaType Audio(BYTE fill, ULONG cb) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    BYTE block[64];
    for (ULONG i = 0; i < cb; i++) block[i] = BYTE(fill + i);
    REQUIRE(mt.SetFormat(block, cb));
    return mt;
}

}  // namespace

TEST_CASE("copies own their format block and a reference on pUnk; every block is freed") {
    MallocSpy spy;
    // Registered before the first type is built, so the set sees each block from its allocation
    // on.
    REQUIRE(CoRegisterMallocSpy(&spy) == S_OK);
    Counted unk;
    {
        CMediaType a = Audio(1, 20);
        // The raw assignment takes no reference, so the AddRef below supplies the one that a gives
        // back later: refs goes from 1 to 2, and the copy b makes it 3.
        a.pUnk = &unk;
        unk.AddRef();
        CHECK(spy.live.count(a.pbFormat) == 1);

        CMediaType b(a);  // copy construction
        CHECK(b.pbFormat != a.pbFormat);
        CHECK(b == a);
        CHECK(b.pUnk == &unk);
        CHECK(unk.refs == 3);

        // c starts with a block of a different length and other bytes, so equality after the
        // assignment cannot come from leftovers.
        CMediaType c = Audio(9, 4);
        c = a;  // assignment frees c's own block first
        CHECK(c == a);
        CHECK(c.cbFormat == 20);
        // An assignment that freed the target's block before reading the source would lose the
        // data here; refs must also stay at 4.
        c = c;  // self-assignment keeps the block
        CHECK(c == a);
        CHECK(unk.refs == 4);

        // Both the structure and its format block come from the task allocator, hence two entries
        // in the set. The copy raises refs to 5 and DeleteMediaType brings it back to 4.
        AM_MEDIA_TYPE* t = CreateMediaType(&a);  // as an enumerator hands it out
        REQUIRE(t);
        CHECK(spy.live.count(t) == 1);
        CHECK(spy.live.count(t->pbFormat) == 1);
        CHECK(std::memcmp(t->pbFormat, a.pbFormat, 20) == 0);
        CHECK(unk.refs == 5);
        DeleteMediaType(t);
        CHECK(unk.refs == 4);
        DeleteMediaType(nullptr);

        AM_MEDIA_TYPE raw = {};
        REQUIRE(CopyMediaType(&raw, &a) == S_OK);
        CHECK(raw.pbFormat != a.pbFormat);
        // FreeMediaType gives back what the structure holds and clears those fields, but not the
        // structure itself, which here lies on the stack.
        FreeMediaType(raw);
        CHECK(raw.pbFormat == nullptr);
        CHECK(raw.cbFormat == 0);
        CHECK(raw.pUnk == nullptr);
        CHECK(unk.refs == 4);

        // A length without a block copies as no block at all.
        AM_MEDIA_TYPE odd = {};
        odd.majortype = MEDIATYPE_Audio;
        odd.cbFormat = 18;
        CMediaType d(odd);
        CHECK(d.cbFormat == 0);
        CHECK(d.pbFormat == nullptr);

        d.SetFormat(nullptr, 0);
        CHECK(d.pbFormat == nullptr);
        // Drops a's block and its pUnk reference while a lives on; the three references left are
        // the test's own, b's and c's.
        a.Clear();
        CHECK(a.pUnk == nullptr);
        CHECK_FALSE(a.IsValid());
        CHECK(unk.refs == 3);
    }
    // Checked after the inner scope has destroyed the types: b and c have released pUnk, and no
    // block may remain in the set.
    CHECK(unk.refs == 1);
    CHECK(spy.live.empty());
    REQUIRE(CoRevokeMallocSpy() == S_OK);
}

TEST_CASE("comparison: the three GUIDs and the format bytes; partial types match on what they give") {
    const CMediaType a = Audio(1, 18);
    struct Case {
        const char* what;
        void (*change)(CMediaType&);
    };
    const Case differ[] = {
        {"major type", [](CMediaType& m) { m.SetType(&MEDIATYPE_Video); }},
        {"subtype", [](CMediaType& m) { m.SetSubtype(&MEDIASUBTYPE_IEEE_FLOAT); }},
        {"format type", [](CMediaType& m) { m.SetFormatType(&FORMAT_None); }},
        {"last format byte", [](CMediaType& m) { m.pbFormat[17] ^= 1; }},
        {"format length", [](CMediaType& m) { m.cbFormat = 17; }},
    };
    // Each change goes to a new copy, so exactly one difference is under test. The length row
    // leaves the 18-byte block in place and shortens only cbFormat to 17.
    for (const Case& c : differ) {
        CAPTURE(c.what);
        CMediaType b(a);
        CHECK(b == a);
        c.change(b);
        CHECK(b != a);
        CHECK_FALSE(b == a);
    }
    // Fields besides those are not part of the identity of a type.
    CMediaType b(a);
    b.SetSampleSize(0);
    b.SetTemporalCompression(TRUE);
    CHECK(b == a);

    // All zero means GUID_NULL in the three GUID fields, which act as wildcards, so this matches
    // anything a full type holds.
    AM_MEDIA_TYPE partial = {};
    CHECK(a.MatchesPartial(&partial));
    partial.majortype = MEDIATYPE_Audio;
    CHECK(a.MatchesPartial(&partial));
    partial.subtype = MEDIASUBTYPE_IEEE_FLOAT;
    CHECK_FALSE(a.MatchesPartial(&partial));
    partial.subtype = GUID_NULL;
    partial.formattype = FORMAT_WaveFormatEx;  // a format type brings its block along
    CHECK_FALSE(a.MatchesPartial(&partial));
    partial.cbFormat = a.cbFormat;
    // The pointer is borrowed from a. partial is a plain structure without a destructor, so
    // nothing frees the block twice.
    partial.pbFormat = a.pbFormat;
    CHECK(a.MatchesPartial(&partial));
    CHECK(a.IsFullySpecified());
    // Connect tries a type alone only when all three GUIDs are given.
    for (GUID AM_MEDIA_TYPE::*field : {&AM_MEDIA_TYPE::majortype, &AM_MEDIA_TYPE::subtype, &AM_MEDIA_TYPE::formattype}) {
        // Blanks one GUID at a time in a new copy, which shows that a single missing GUID is
        // enough to make a type partial.
        CMediaType c(a);
        c.*field = GUID_NULL;
        CHECK_FALSE(c.IsFullySpecified());
        CHECK(a.MatchesPartial(&c));  // and such a type matches a full one it agrees with
    }
}
