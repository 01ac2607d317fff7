/*
 * Checks how the adjustment is kept outside the object: as a 28-byte record in a stream and as a
 * raw double in a per-user registry value, with the built-in preset as the fallback. A successful
 * stream load counts as a change, so it marks the object dirty, raises the parameter flag and
 * posts notices; a default read from the registry at construction leaves the object clean. Record
 * builds the expected bytes, FaultyStream injects failures, and the registry helpers plant and
 * read the stored value. The registry tests share one key under HKEY_CURRENT_USER, so they start
 * by removing it and remove it again at the end.
 */
#include <doctest.h>

#include <windows.h>
#include <objbase.h>

#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

#include "../engine/test_transform.h"
#include "com_support.h"
#include "memory_stream.h"
#include "notice_windows.h"

using namespace velnor_test;

namespace {

// The record's first 20 bytes: size 28, then the IID in GUID layout.
const BYTE kHeader[20] = {0x1c, 0x00, 0x00, 0x00, 0x0b, 0xc3, 0xa6, 0x16, 0x1f, 0x23,
                          0x5d, 0x4e, 0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce};

// Lays out 4 bytes of size, 16 of IID and 8 of double. A test passes its own header to get a
// record that is damaged there but has valid parameters.
std::vector<BYTE> Record(double adjust, const BYTE* header = kHeader) {
    std::vector<BYTE> r(28);
    std::memcpy(r.data(), header, 20);
    std::memcpy(r.data() + 20, &adjust, 8);  // little-endian on both Windows targets
    return r;
}

double Adjust(TestTransform& t) {
    double a = -99;
    t.GetAdjust(&a);
    return a;
}

// A stream that fails, or delivers short, on a chosen call.
class FaultyStream : public ReadWriteStream {
public:
    // Differs from E_FAIL, which a short read gives, so the tests can tell a passed-on stream
    // error from one the loader made itself.
    HRESULT failCode = STG_E_ACCESSDENIED;
    // Reads and writes share one counter; -1 matches no call and so switches the fault off.
    int failOnCall = -1;   // 0-based index of the Read/Write call that fails
    int shortOnCall = -1;  // ... that succeeds with one byte less
    int calls = 0;
    std::vector<BYTE> data;
    // Only Read moves this. Write appends to the end of data regardless of it.
    size_t pos = 0;

    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcb) override {
        const int call = calls++;
        if (pcb) *pcb = 0;
        if (call == failOnCall) return failCode;
        // Running out of data is not an error here: the call returns S_OK with a smaller count,
        // down to 0. The loader therefore has to look at the count as well as the result.
        ULONG n = ULONG(std::min<size_t>(cb, data.size() - pos));
        // The test for n > 0 keeps the unsigned count from wrapping when nothing is left.
        if (call == shortOnCall && n > 0) --n;
        std::memcpy(pv, data.data() + pos, n);
        pos += n;
        if (pcb) *pcb = n;
        return S_OK;
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcb) override {
        const int call = calls++;
        if (pcb) *pcb = 0;
        if (call == failOnCall) return failCode;
        ULONG n = cb;
        // Reports success with one byte missing, so only a caller that compares the count notices.
        if (call == shortOnCall) --n;
        const BYTE* b = static_cast<const BYTE*>(pv);
        data.insert(data.end(), b, b + n);
        if (pcb) *pcb = n;
        return S_OK;
    }
};

// Opens without creating, so null tells a test that the key does not exist. The caller closes the
// handle.
HKEY OpenDefaultKey() {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
        return nullptr;
    }
    return k;
}

bool ReadDefault(DWORD* pType, std::vector<BYTE>* pData) {
    HKEY k = OpenDefaultKey();
    if (!k) return false;
    // Goes in as the buffer's capacity and comes back as the value's length, which the resize
    // below then applies.
    DWORD size = 64;
    pData->assign(64, 0);
    // This is a value literally named "(Default)", not the key's unnamed default value, which
    // would be queried with a null or empty name.
    const LONG rc = RegQueryValueExA(k, "(Default)", nullptr, pType, pData->data(), &size);
    RegCloseKey(k);
    pData->resize(size);
    return rc == ERROR_SUCCESS;
}

void WriteDefault(DWORD type, const void* data, DWORD size) {
    // Starts from a missing key so that nothing from an earlier row survives.
    DeleteUserDefault();
    HKEY k = nullptr;
    REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr) == ERROR_SUCCESS);
    // Type and size are stored as given, even when they do not fit the data's meaning; the rows of
    // refused values rely on that.
    REQUIRE(RegSetValueExA(k, "(Default)", 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS);
    RegCloseKey(k);
}

}  // namespace

TEST_CASE("Save writes the 28-byte record and clears dirty only when asked") {
    ComScope com(COINIT_APARTMENTTHREADED);
    TestTransform t;
    t.SetAdjust(-6.5);
    REQUIRE(t.IsDirtyState() == S_OK);
    IStream* s = StreamOf({});
    // Saving a copy without clearing must leave the object dirty, although the bytes written are
    // the same.
    CHECK(t.SaveToStream(s, FALSE) == S_OK);
    CHECK(t.IsDirtyState() == S_OK);
    CHECK(Contents(s) == Record(-6.5));
    CHECK(t.SaveToStream(s, TRUE) == S_OK);
    CHECK(t.IsDirtyState() == S_FALSE);
    // Two records back to back, 56 bytes: the second save neither rewinds nor truncates the
    // stream.
    std::vector<BYTE> twice = Record(-6.5);
    const std::vector<BYTE> again = Record(-6.5);
    twice.insert(twice.end(), again.begin(), again.end());
    CHECK(Contents(s) == twice);  // appended at the stream's position
    s->Release();
}

TEST_CASE("Load: applied records, refused records, and what is consumed") {
    ComScope com(COINIT_APARTMENTTHREADED);
    BYTE wrongSize[20], wrongIid[20];
    std::memcpy(wrongSize, kHeader, 20);
    // Lowest byte of the little-endian size, so the header now claims 27 instead of 28.
    wrongSize[0] = 27;
    std::memcpy(wrongIid, kHeader, 20);
    // Turns the IID's ninth byte from 0x9c into 0x9d; the size stays right, so the IID comparison
    // alone must refuse it.
    wrongIid[12] ^= 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<BYTE> truncated = Record(1.0);
    truncated.resize(24);
    // A stored value of 2.0 means the load left the earlier setting alone. The consumed column
    // shows the order of work: a wrong header stops the load after 20 bytes, while NaN is found
    // only after all 28 are read. The truncated record gives up its 20 header bytes and the 4 that
    // follow.
    const struct { const char* what; std::vector<BYTE> bytes; HRESULT want; double stored; ULONGLONG consumed; } rows[] = {
        {"30 dB clamps", Record(30.0), S_OK, 12.0, 28},
        {"-3.25 dB", Record(-3.25), S_OK, -3.25, 28},
        {"-inf clamps", Record(-std::numeric_limits<double>::infinity()), S_OK, -12.0, 28},
        {"wrong size", Record(1.0, wrongSize), E_FAIL, 2.0, 20},
        {"wrong IID", Record(1.0, wrongIid), E_FAIL, 2.0, 20},
        {"NaN", Record(nan), E_INVALIDARG, 2.0, 28},
        {"header cut short", std::vector<BYTE>(kHeader, kHeader + 10), E_FAIL, 2.0, 10},
        {"parameters cut short", truncated, E_FAIL, 2.0, 24},
        {"empty stream", {}, E_FAIL, 2.0, 0},
    };
    for (const auto& r : rows) {
        CAPTURE(std::string(r.what));
        TestTransform t;
        HWND w1 = MakeHiddenWindow(), w2 = MakeHiddenWindow();
        // The first window lands in entry 1 and the second in entry 0. Notices go to entry 0
        // first, hence w2 before w1 below.
        t.SetNotifyWindow(w1, 1);
        t.SetNotifyWindow(w2, 2);
        t.SetAdjust(2.0);
        IStream* s = StreamOf({});
        t.SaveToStream(s, TRUE);  // clean
        s->Release();
        MeterParams p;
        // With the save above and the queue drained below, all three traces of SetAdjust and
        // earlier work are gone, so whatever shows up later comes from the load.
        t.TakeParams(&p);
        TakePostedCommands();

        s = StreamOf(r.bytes);
        CHECK(t.LoadFromStream(s) == r.want);
        CHECK(Adjust(t) == r.stored);
        // The position is left where reading stopped, also on failure; the load does not rewind.
        CHECK(Position(s) == r.consumed);
        const auto posted = TakePostedCommands();
        if (r.want == S_OK) {
            CHECK(t.IsDirtyState() == S_OK);
            CHECK(t.TakeParams(&p) == 1);
            REQUIRE(posted.size() == 2);
            CHECK(posted[0].hwnd == w2);
            // A load posts code 100, once for each registered window; here that makes 0x640002.
            CHECK(posted[0].wParam == ((WPARAM(100) << 16) | 2));
            CHECK(posted[1].hwnd == w1);
            CHECK(posted[1].wParam == ((WPARAM(100) << 16) | 1));
        } else {
            // A refused load must be invisible: still clean, no parameters pending, no notice.
            CHECK(t.IsDirtyState() == S_FALSE);
            CHECK(t.TakeParams(&p) == 0);
            CHECK(posted.empty());
        }
        s->Release();
        DestroyWindow(w1);
        DestroyWindow(w2);
    }
}

TEST_CASE("Save then Load restores the adjustment exactly") {
    ComScope com(COINIT_APARTMENTTHREADED);
    // 0.1 and 7/3 have no exact binary form and would expose a detour through text or float; the
    // two limits must pass the clamp unaltered.
    for (const double v : {0.1, -11.9, 7.0 / 3.0, 12.0, -12.0}) {
        CAPTURE(v);
        TestTransform a, b;
        a.SetAdjust(v);
        IStream* s = StreamOf({});
        REQUIRE(a.SaveToStream(s, TRUE) == S_OK);
        LARGE_INTEGER zero = {};
        // Saving leaves the position behind the record, and loading reads from the current
        // position.
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        REQUIRE(b.LoadFromStream(s) == S_OK);
        const double got = Adjust(b);
        CHECK(std::memcmp(&got, &v, sizeof v) == 0);
        s->Release();
    }
}

TEST_CASE("failing and short streams") {
    const HRESULT code = STG_E_ACCESSDENIED;
    SUBCASE("Load: failures are returned as the stream reports them, nothing changes") {
        // Call 0 reads the header and call 1 the parameters. A failing call's code must come back
        // unchanged, while a short read that the stream reports as success becomes E_FAIL. The
        // last row injects nothing and shows that the same setup loads.
        const struct { int failOn, shortOn; HRESULT want; } rows[] = {
            {0, -1, code}, {1, -1, code}, {-1, 0, E_FAIL}, {-1, 1, E_FAIL}, {-1, -1, S_OK}};
        ComScope com(COINIT_APARTMENTTHREADED);
        for (const auto& r : rows) {
            CAPTURE(r.failOn);
            CAPTURE(r.shortOn);
            TestTransform t;
            HWND w = MakeHiddenWindow();
            t.SetNotifyWindow(w, 7);
            t.SetAdjust(-1.0);
            IStream* clean = StreamOf({});
            REQUIRE(t.SaveToStream(clean, TRUE) == S_OK);
            clean->Release();
            MeterParams p;
            t.TakeParams(&p);
            TakePostedCommands();
            FaultyStream fs;
            fs.data = Record(5.0);
            fs.failOnCall = r.failOn;
            fs.shortOnCall = r.shortOn;
            CHECK(t.LoadFromStream(&fs) == r.want);
            const bool loaded = r.want == S_OK;
            CHECK(Adjust(t) == (loaded ? 5.0 : -1.0));
            // Even when the header was read correctly and only the second call failed, nothing may
            // have been applied.
            CHECK(t.TakeParams(&p) == (loaded ? 1 : 0));
            CHECK(t.IsDirtyState() == (loaded ? S_OK : S_FALSE));
            CHECK(TakePostedCommands().size() == (loaded ? 1u : 0u));
            DestroyWindow(w);
        }
    }
    SUBCASE("Save: failures are returned and the dirty flag keeps its value") {
        // The byte counts show that writing stops at the first trouble and that nothing is taken
        // back: 19 is a header one byte short with no parameters after it, 27 is the full 20 plus
        // 7 of 8. A short write is reported as a full medium.
        const struct { int failOn, shortOn; HRESULT want; size_t written; } rows[] = {
            {0, -1, code, 0}, {1, -1, code, 20}, {-1, 0, STG_E_MEDIUMFULL, 19},
            {-1, 1, STG_E_MEDIUMFULL, 27}, {-1, -1, S_OK, 28}};
        for (const auto& r : rows) {
            CAPTURE(r.failOn);
            CAPTURE(r.shortOn);
            TestTransform t;
            t.SetAdjust(3.0);
            FaultyStream fs;
            fs.failOnCall = r.failOn;
            fs.shortOnCall = r.shortOn;
            // Clearing is requested in every row, but it may happen only after both writes have
            // gone through in full.
            CHECK(t.SaveToStream(&fs, TRUE) == r.want);
            CHECK(fs.data.size() == r.written);
            CHECK(t.IsDirtyState() == (r.want == S_OK ? S_FALSE : S_OK));
        }
    }
}

TEST_CASE("per-user default: created empty, written at destruction, read by the next instance") {
    DeleteUserDefault();
    {
        // LikeFilter makes the object look up the per-user default while it is constructed. The
        // inner scope matters, since the value is written back when the object is destroyed at its
        // end.
        TestTransform t(TestTransform::Start::LikeFilter);
        CHECK_FALSE(t.m_loadedDefault);
        CHECK(Adjust(t) == 0.0);
        CHECK(t.IsDirtyState() == S_OK);  // the preset fallback counts as a change
        HKEY k = OpenDefaultKey();
        REQUIRE(k);  // created at construction ...
        // Not 0, so a query that wrote nothing cannot pass as an empty key.
        DWORD values = 99;
        RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr);
        CHECK(values == 0);  // ... and empty
        RegCloseKey(k);
        // The key's name carries the IID in lowercase, between braces.
        HKEY presets = nullptr;
        REQUIRE(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\DirectShow\\Presets", 0, KEY_READ, &presets) ==
                ERROR_SUCCESS);
        bool found = false;
        char name[260];
        for (DWORD i = 0;; ++i) {
            // Has to be set again on each turn, because the call replaces the capacity with the
            // length of the name it found.
            DWORD len = sizeof name;
            if (RegEnumKeyExA(presets, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            // Registry lookups ignore case, so opening the key would not prove the spelling;
            // enumerating the names and comparing them exactly does.
            found = found || std::strcmp(name, "{16a6c30b-231f-4e5d-9c0a-4ba89675face}") == 0;
        }
        RegCloseKey(presets);
        CHECK(found);
        // Never saved to a stream; destruction alone must carry it to the registry.
        t.SetAdjust(4.5);
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    REQUIRE(ReadDefault(&type, &data));
    CHECK(type == REG_BINARY);
    // Just the double, without the size and IID that a stream record starts with.
    REQUIRE(data.size() == 8);
    double stored;
    std::memcpy(&stored, data.data(), 8);
    CHECK(stored == 4.5);
    {
        TestTransform t(TestTransform::Start::LikeFilter);
        CHECK(t.m_loadedDefault);
        CHECK(Adjust(t) == 4.5);
        CHECK(t.IsDirtyState() == S_FALSE);
        MeterParams p;
        CHECK(t.TakeParams(&p) == 1);  // the construction flag, not raised by the load
    }
    DeleteUserDefault();
}

TEST_CASE("per-user default: values that are not an 8-byte finite binary are ignored, others clamp to the range") {
    // Infinity is refused here, whereas a stream load clamps it. The value called tiny is a huge
    // negative number, finite and therefore clamped.
    const double twenty = 20.0, nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity(), big = 6000.0, tiny = -1e308, edge = -12.0,
                 inside = 11.9;
    // The first eight bytes are 20.0, so code that read only those would start at 12.0; the length
    // alone has to rule the value out.
    const BYTE sixteen[16] = {0, 0, 0, 0, 0, 0, 0x34, 0x40};
    // Each refused row fails in one respect. The REG_QWORD row has the right length and the bits
    // of a valid 20.0, leaving only its type to refuse it.
    const struct { const char* what; DWORD type; const void* data; DWORD size; bool used; double start; } rows[] = {
        {"REG_SZ", REG_SZ, "12.0", 5, false, 0.0},
        {"4 bytes", REG_BINARY, &twenty, 4, false, 0.0},
        {"16 bytes", REG_BINARY, sixteen, 16, false, 0.0},
        {"REG_QWORD", REG_QWORD, &twenty, 8, false, 0.0},
        {"NaN", REG_BINARY, &nan, 8, false, 0.0},
        {"infinity", REG_BINARY, &inf, 8, false, 0.0},
        {"11.9 kept", REG_BINARY, &inside, 8, true, 11.9},
        {"-12.0 kept", REG_BINARY, &edge, 8, true, -12.0},
        {"20.0 clamps", REG_BINARY, &twenty, 8, true, 12.0},
        {"6000 clamps", REG_BINARY, &big, 8, true, 12.0},
        {"-1e308 clamps", REG_BINARY, &tiny, 8, true, -12.0},
    };
    for (const auto& r : rows) {
        CAPTURE(std::string(r.what));
        WriteDefault(r.type, r.data, r.size);
        {
            TestTransform t(TestTransform::Start::LikeFilter);
            CHECK(t.m_loadedDefault == r.used);
            CHECK(Adjust(t) == r.start);
            // Falling back to the preset counts as a change, taking a stored value does not, not
            // even when it had to be clamped.
            CHECK(t.IsDirtyState() == (r.used ? S_FALSE : S_OK));
            // The gain the engine takes is that of the value it holds.
            t.RefreshGain(false);
            CHECK(t.Gain() == AdjustmentGain(r.start));
        }
        DWORD type = 0;
        std::vector<BYTE> data;
        REQUIRE(ReadDefault(&type, &data));
        CHECK(type == REG_BINARY);  // replaced at destruction
        REQUIRE(data.size() == 8);
        double stored;
        std::memcpy(&stored, data.data(), 8);
        // What goes back is the value held, not the one found: a stored 6000 becomes 12.0, and a
        // refused value becomes 0.0.
        CHECK(stored == r.start);
    }
    // A clamped default is held as 12.0 itself: setting 12.0 changes nothing.
    WriteDefault(REG_BINARY, &twenty, 8);
    {
        TestTransform t(TestTransform::Start::LikeFilter);
        MeterParams p;
        // Lowers the construction flag, so the 0 expected below speaks for SetAdjust alone.
        t.TakeParams(&p);
        CHECK(t.SetAdjust(12.0) == S_OK);
        CHECK(t.IsDirtyState() == S_FALSE);
        CHECK(t.TakeParams(&p) == 0);
    }
    DeleteUserDefault();
}

TEST_CASE("presets: one entry, \"(Default)\" at 0.0 dB") {
    CHECK(TestTransform::PresetCount() == 1);
    WCHAR name[64];
    // Leaves no zero in the buffer, so the comparison depends on the terminator having been
    // written.
    std::memset(name, 0x55, sizeof name);
    CHECK(TestTransform::CopyPresetName(0, name, 64) == S_OK);
    CHECK(std::wcscmp(name, L"(Default)") == 0);
    for (const LONG bad : {1L, -1L, 64L}) {
        CAPTURE(bad);
        CHECK(TestTransform::CopyPresetName(bad, name, 64) == E_INVALIDARG);
    }
    // Too short for the name and its terminator: never written past the
    // length, left empty, a clear failure.
    for (const LONG cch : {0L, 1L, 9L}) {
        CAPTURE(cch);
        WCHAR buf[16];
        std::memset(buf, 0x55, sizeof buf);
        CHECK(TestTransform::CopyPresetName(0, buf, cch) == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        if (cch >= 1) CHECK(buf[0] == L'\0');
        // Skips the first element only when a terminator was allowed there. Two filler bytes of
        // 0x55 make up each 0x5555.
        for (LONG i = cch >= 1 ? 1 : 0; i < 16; ++i) CHECK(buf[i] == WCHAR(0x5555));
    }
    WCHAR exact[10];
    CHECK(TestTransform::CopyPresetName(0, exact, 10) == S_OK);
    CHECK(std::wcscmp(exact, L"(Default)") == 0);

    TestTransform t;
    HWND w = MakeHiddenWindow();
    t.SetNotifyWindow(w, 5);
    t.SetAdjust(-4.0);
    // Serves only to make the object clean; the bytes are not looked at.
    FaultyStream sink;
    REQUIRE(t.SaveToStream(&sink, TRUE) == S_OK);
    REQUIRE(t.IsDirtyState() == S_FALSE);
    TakePostedCommands();
    MeterParams p;
    t.TakeParams(&p);
    // The neighbours on either side of the only valid index, 0.
    CHECK(t.ApplyPresetAt(1) == E_INVALIDARG);
    CHECK(t.ApplyPresetAt(-1) == E_INVALIDARG);
    CHECK(Adjust(t) == -4.0);
    CHECK(t.ApplyPresetAt(0) == S_OK);
    CHECK(Adjust(t) == 0.0);
    CHECK(t.IsDirtyState() == S_OK);
    CHECK(t.TakeParams(&p) == 1);
    // Unlike a stream load, a preset changes the value and raises both flags without telling the
    // registered window.
    CHECK(TakePostedCommands().empty());
    DestroyWindow(w);
}
