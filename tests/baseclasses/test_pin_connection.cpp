// CBasePin::Connect: which types are tried in which order, and the result a
// refused connection gives, between two plain pins of one filter.
#include <doctest.h>

#include <functional>
#include <vector>

#include "directshow_base.h"

namespace {

// Audio with a subtype whose Data1 is n, so the cases can tell types apart.
CMediaType Type(DWORD n) {
    // Fully specified, so Connect can try it alone. n goes into both the subtype and the first
    // format byte, and two types with different n therefore differ in both.
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    GUID sub = MEDIASUBTYPE_PCM;
    sub.Data1 = n;
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    const BYTE block[4] = {BYTE(n), 0, 0, 0};
    mt.SetFormat(block, sizeof block);
    return mt;
}

using Check = std::function<HRESULT(const CMediaType&)>;
// A Check plays the part of a pin's CheckMediaType, so each row of the table can give its two pins
// their own behaviour.
const Check kAny = [](const CMediaType&) { return S_OK; };
// Refuses with S_FALSE, which the SUCCEEDED macro counts as success. A Connect that did not
// compare with S_OK would accept such a type.
Check Only(DWORD n) {
    return [n](const CMediaType& mt) { return mt.subtype.Data1 == n ? S_OK : S_FALSE; };
}
Check Always(HRESULT hr) {
    return [hr](const CMediaType&) { return hr; };
}

// A pin whose answers are data: offers is its list of types in order, check judges a proposed
// type, and complete is what CompleteConnect returns. The defaults offer nothing and accept
// everything.
class TypedPin : public CBasePin {
public:
    TypedPin(CBaseFilter* f, CCritSec* lock, PIN_DIRECTION dir, const wchar_t* name)
        : CBasePin(L"TypedPin", f, lock, nullptr, name, dir) {}
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    HRESULT CheckMediaType(const CMediaType* pmt) override { return check(*pmt); }
    HRESULT GetMediaType(int i, CMediaType* pmt) override {
        if (i < 0) return E_INVALIDARG;
        // Ends the enumeration of types. An empty list gives this at index 0, so such a pin
        // proposes nothing.
        if (size_t(i) >= offers.size()) return VFW_S_NO_MORE_ITEMS;
        *pmt = offers[size_t(i)];
        return S_OK;
    }
    HRESULT CompleteConnect(IPin*) override { return complete; }
    IPin* Pin() { return static_cast<IPin*>(this); }
    std::vector<CMediaType> offers;
    Check check = kAny;
    HRESULT complete = S_OK;
};

// Owns both pins as members, so their lifetime is the filter's. m_cs is declared before them and
// so is built earlier and destroyed later than the pins that keep its address.
class TwoPinFilter : public CBaseFilter {
public:
    TwoPinFilter()
        : CBaseFilter(L"TwoPinFilter", nullptr, &m_cs, GUID_NULL), out(this, &m_cs, PINDIR_OUTPUT, L"Out"),
          in(this, &m_cs, PINDIR_INPUT, L"In") {}
    int GetPinCount() override { return 2; }
    // The cast gives the conditional expression a common pointer type; an index other than 0 or 1
    // yields null.
    CBasePin* GetPin(int n) override { return n == 0 ? static_cast<CBasePin*>(&out) : n == 1 ? &in : nullptr; }
    CCritSec m_cs;
    TypedPin out, in;
};

}  // namespace

TEST_CASE("Connect: the receiver's types first, then the connector's; a refused type and no common type differ") {
    const CMediaType t1 = Type(1), t2 = Type(2), t3 = Type(3);
    // Format type and block stay empty and thus act as wildcards, while major type and subtype
    // must match.
    AM_MEDIA_TYPE subtype1 = {};
    subtype1.majortype = MEDIATYPE_Audio;
    subtype1.subtype = t1.subtype;
    AM_MEDIA_TYPE video = {};
    video.majortype = MEDIATYPE_Video;
    // out connects and in receives. With offers {t1, t2} on out and {t3, t2} on in, t3 wins as the
    // receiver's first. When in offers t2 and t3 and out takes only t3, the search passes over t2.
    // For a single full type, E_FAIL and E_INVALIDARG become VFW_E_TYPE_NOT_ACCEPTED, but
    // VFW_E_INVALIDMEDIATYPE comes through unchanged.
    const struct {
        int line;
        const AM_MEDIA_TYPE* pmt;
        std::vector<CMediaType> outOffers, inOffers;
        Check outCheck, inCheck;
        HRESULT complete;  // the connector's CompleteConnect
        HRESULT hr;
        const CMediaType* connected;
    } cases[] = {
        // A fully specified type is the only one tried.
        {__LINE__, &t1, {t2}, {t3}, kAny, kAny, S_OK, S_OK, &t1},
        {__LINE__, &t1, {t1}, {t1}, Only(2), kAny, S_OK, VFW_E_TYPE_NOT_ACCEPTED, nullptr},
        {__LINE__, &t1, {}, {}, Always(E_FAIL), kAny, S_OK, VFW_E_TYPE_NOT_ACCEPTED, nullptr},
        {__LINE__, &t1, {}, {}, Always(E_INVALIDARG), kAny, S_OK, VFW_E_TYPE_NOT_ACCEPTED, nullptr},
        {__LINE__, &t1, {}, {}, Always(VFW_E_INVALIDMEDIATYPE), kAny, S_OK, VFW_E_INVALIDMEDIATYPE, nullptr},
        {__LINE__, &t1, {t1}, {t1}, kAny, Only(2), S_OK, VFW_E_TYPE_NOT_ACCEPTED, nullptr},
        {__LINE__, &t1, {}, {}, kAny, kAny, E_OUTOFMEMORY, E_OUTOFMEMORY, nullptr},
        // Otherwise the receiver's types, then the connector's.
        {__LINE__, nullptr, {t1}, {t2}, kAny, kAny, S_OK, S_OK, &t2},
        {__LINE__, nullptr, {t1, t2}, {t3, t2}, kAny, kAny, S_OK, S_OK, &t3},
        {__LINE__, nullptr, {t1}, {t2}, kAny, Only(1), S_OK, S_OK, &t1},
        {__LINE__, nullptr, {t1}, {t2}, Only(1), kAny, S_OK, S_OK, &t1},
        {__LINE__, nullptr, {t1}, {t2, t3}, Only(3), kAny, S_OK, S_OK, &t3},
        {__LINE__, nullptr, {t1}, {t2}, Always(S_FALSE), kAny, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
        {__LINE__, nullptr, {t1}, {t2}, Always(E_FAIL), kAny, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
        {__LINE__, nullptr, {t1}, {t2}, kAny, Always(S_FALSE), S_OK, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
        {__LINE__, nullptr, {}, {}, kAny, kAny, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
        // A specific failure is worth more than "nothing fits".
        {__LINE__, nullptr, {t1}, {t2}, kAny, kAny, E_OUTOFMEMORY, E_OUTOFMEMORY, nullptr},
        {__LINE__, nullptr, {t1}, {t2}, Always(VFW_E_INVALIDMEDIATYPE), kAny, S_OK, VFW_E_INVALIDMEDIATYPE, nullptr},
        // A partial type filters both lists.
        {__LINE__, &subtype1, {t2, t1}, {t3, t2}, kAny, kAny, S_OK, S_OK, &t1},
        {__LINE__, &video, {t1}, {t2}, kAny, kAny, S_OK, VFW_E_NO_ACCEPTABLE_TYPES, nullptr},
    };
    for (const auto& c : cases) {
        CAPTURE(c.line);
        {
            TwoPinFilter f;
            // The filter lives on the stack and its pins share its reference count. This reference
            // keeps the count above zero when Disconnect releases the peer; otherwise the filter
            // would delete itself.
            static_cast<IBaseFilter*>(&f)->AddRef();
            f.out.offers = c.outOffers;
            f.in.offers = c.inOffers;
            f.out.check = c.outCheck;
            f.in.check = c.inCheck;
            // Set on the connecting pin alone; the receiver's CompleteConnect keeps returning
            // S_OK.
            f.out.complete = c.complete;
            CHECK(f.out.Pin()->Connect(f.in.Pin(), c.pmt) == c.hr);
            AM_MEDIA_TYPE mt = {};
            if (c.connected) {
                CHECK(f.out.GetConnected() == f.in.Pin());
                CHECK(f.in.GetConnected() == f.out.Pin());
                // The call fills mt with a copy that the caller has to free. The temporary
                // CMediaType in the comparison makes a further copy and cleans up after itself.
                REQUIRE(f.out.Pin()->ConnectionMediaType(&mt) == S_OK);
                CHECK(CMediaType(mt) == *c.connected);
                FreeMediaType(mt);
                REQUIRE(f.in.Pin()->ConnectionMediaType(&mt) == S_OK);
                CHECK(CMediaType(mt) == *c.connected);
                FreeMediaType(mt);
                // Disconnect undoes one side only, so both pins are told, and each gives up its
                // reference on the other.
                CHECK(f.out.Pin()->Disconnect() == S_OK);
                CHECK(f.in.Pin()->Disconnect() == S_OK);
            } else {
                CHECK_FALSE(f.out.IsConnected());
                CHECK_FALSE(f.in.IsConnected());
                CHECK(f.out.Pin()->ConnectionMediaType(&mt) == VFW_E_NOT_CONNECTED);
            }
        }
        // Checked for each row outside the filter's scope, so a leak is reported with the row that
        // caused it.
        CHECK(ModuleCounts::LiveObjects() == 0);
    }
}
