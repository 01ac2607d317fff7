// Velnor objects from the registered velnor.dll, through public interfaces
// only: the class factory's aggregation rules, the stream record through
// IPersistStream, the per-user default over objects' lives, the presets.
#include "dll_support.h"
#include "graph_support.h"
#include "memory_stream.h"
#include "notice_windows.h"

#include <ocidl.h>

using namespace velnor_test;

namespace {

// The reference that QueryInterface adds belongs to the caller, who must release it. T names only
// the pointer's type: nothing ties it to iid, so the two have to be matched at the call.
template <class T>
T* Query(IUnknown* p, REFIID iid) {
    T* out = nullptr;
    REQUIRE(p->QueryInterface(iid, reinterpret_cast<void**>(&out)) == S_OK);
    return out;
}

// COM identity: asking any interface of an object for IUnknown must give the same pointer. The
// reference is dropped before returning, so the result is for comparing only and stays valid just
// as long as the caller holds another reference.
IUnknown* Identity(IUnknown* p) {
    IUnknown* u = nullptr;
    REQUIRE(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)) == S_OK);
    u->Release();
    return u;
}

// One Velnor object from the DLL with the interfaces these tests use.
struct Velnor {
    // Four references to one object. It is destroyed when the last of them goes at the end of the
    // enclosing scope, and that is when it stores its per-user default.
    ComPtr<IBaseFilter> filter;
    ComPtr<ISfPlugInProp> prop;
    ComPtr<IPersistStream> persist;
    ComPtr<IStaticFilterPreset> presets;
    Velnor() {
        REQUIRE(CreateVelnor(IID_IBaseFilter, filter.Out()) == S_OK);
        REQUIRE(filter->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        REQUIRE(filter->QueryInterface(IID_IPersistStream, persist.Out()) == S_OK);
        REQUIRE(filter->QueryInterface(IID_IStaticFilterPreset, presets.Out()) == S_OK);
    }
    double Adjust() {
        // A value outside the -12 to 12 range, so a call that succeeds without filling it in can't
        // pass for a real setting.
        double a = -99;
        REQUIRE(prop->GetAdjust(&a) == S_OK);
        return a;
    }
};

// The 28-byte record, built field by field in little-endian order.
std::vector<BYTE> Record(DWORD size, const GUID& iid, double adjust) {
    // The size argument is only what the record claims: the vector is 28 bytes long whatever it
    // says (4 + 4 + 2 + 2 + 8 + 8). Record(27, ...) is thus a full-length record with a wrong size
    // field.
    std::vector<BYTE> r;
    auto put = [&](uint64_t v, int bytes) {
        // Lowest byte first: put(28, 4) appends 1C 00 00 00.
        for (int i = 0; i < bytes; i++) r.push_back(BYTE(v >> (8 * i)));
    };
    put(size, 4);
    put(iid.Data1, 4);
    put(iid.Data2, 2);
    put(iid.Data3, 2);
    // Data4 is an array of bytes, so it has no byte order to convert and goes in as it stands.
    for (BYTE b : iid.Data4) r.push_back(b);
    uint64_t bits;
    std::memcpy(&bits, &adjust, 8);
    put(bits, 8);
    return r;
}

// The stored default: false when the key or the value is missing.
struct StoredValue {
    DWORD type = 0;
    std::vector<BYTE> bytes;
};
bool KeyExists() {
    HKEY k = nullptr;
    // A key that can't be opened for any other reason counts as missing too.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}
DWORD ValueCount() {
    HKEY k = nullptr;
    REQUIRE(RegOpenKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, KEY_READ, &k) == ERROR_SUCCESS);
    // Stays at the largest DWORD if the query fails, so a failure can't be taken for a key with no
    // values.
    DWORD values = ~0u;
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(k);
    return values;
}
bool ReadDefault(StoredValue* out) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    BYTE buf[64];
    // In: the room in buf. Out: the size of the value. A value longer than 64 bytes makes the
    // query fail, and the function then returns false as if there were none.
    DWORD cb = sizeof buf;
    // This is a value literally named "(Default)", not the key's unnamed value, which would be
    // asked for with a null or empty name.
    const LONG rc = RegQueryValueExA(k, "(Default)", nullptr, &out->type, buf, &cb);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return false;
    out->bytes.assign(buf, buf + cb);
    return true;
}
void WriteDefault(DWORD type, const void* data, DWORD cb) {
    HKEY k = nullptr;
    // Creates the key if it is missing, so this also works straight after the default has been
    // deleted.
    REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
            ERROR_SUCCESS);
    REQUIRE(RegSetValueExA(k, "(Default)", 0, type, static_cast<const BYTE*>(data), cb) == ERROR_SUCCESS);
    RegCloseKey(k);
}
// The eight bytes of a double as they lie in memory, which is the form the stored default is
// compared with.
std::vector<BYTE> Image(double v) {
    std::vector<BYTE> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

}  // namespace

TEST_CASE("through the DLL's class factory: identity, and aggregation only for IID_IUnknown") {
    ComScope com;
    DeleteUserDefault();
    {
        ComPtr<IClassFactory> factory;
        REQUIRE(GetVelnorClassFactory(&factory) == S_OK);

        // Not aggregated: every interface leads back to one identity.
        ComPtr<IUnknown> unk;
        REQUIRE(factory->CreateInstance(nullptr, IID_IUnknown, unk.Out()) == S_OK);
        // The same list serves twice: here each interface must lead back to the object's own
        // IUnknown, and in the aggregated part below to the outer object.
        const IID* iids[] = {&IID_ISfPlugInProp, &IID_ISpecifyPropertyPages, &IID_IPersistStream,
                             &IID_IStaticFilterPreset, &IID_ISfAudioTransformFloat, &IID_IBaseFilter,
                             &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup};
        for (const IID* iid : iids) {
            CAPTURE(iid->Data1);
            // p is the interface's own pointer, merely typed as IUnknown. It may differ from
            // unk.p, which is why the check goes through Identity.
            IUnknown* p = Query<IUnknown>(unk, *iid);
            CHECK(Identity(p) == unk.p);
            p->Release();
        }
        IUnknown* persist = Query<IUnknown>(unk, IID_IPersist);
        IUnknown* filter = Query<IUnknown>(unk, IID_IBaseFilter);
        CHECK(persist == filter);  // IPersist is the filter's own sub-object
        persist->Release();
        filter->Release();
        // Starts non-null, so the null check below shows that the failed call cleared the pointer.
        // The aggregated creations below use the same trick.
        void* none = reinterpret_cast<void*>(1);
        CHECK(unk->QueryInterface(IID_IMediaSeeking, &none) == E_NOINTERFACE);  // only the output pin seeks
        CHECK(none == nullptr);

        // Aggregated: an outer unknown must ask for the inner IUnknown.
        OuterUnknown outer;
        for (const IID* iid : {&IID_IBaseFilter, &IID_ISfPlugInProp, &IID_IPersistStream}) {
            void* pv = reinterpret_cast<void*>(1);
            // Only the inner IUnknown keeps its own reference count; every other interface passes
            // its count to the outer object. A creator given one of those would have no means to
            // control the inner object's life, so COM demands IID_IUnknown here.
            CHECK(factory->CreateInstance(&outer, *iid, &pv) == E_NOINTERFACE);
            CHECK(pv == nullptr);
            // Still the single reference it started with: the refused creation left none behind.
            CHECK(outer.refs == 1);
        }
        IUnknown* inner = nullptr;
        REQUIRE(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)) == S_OK);
        CHECK(outer.refs == 1);  // the inner unknown counts on its own
        for (const IID* iid : iids) {
            CAPTURE(iid->Data1);
            IUnknown* p = nullptr;
            REQUIRE(inner->QueryInterface(*iid, reinterpret_cast<void**>(&p)) == S_OK);
            CHECK(outer.refs == 2);  // the interface's reference went to the outer object
            // Identity takes and drops a reference on the outer object, so the count is back at 2
            // before p is released and falls to 1 after.
            CHECK(Identity(p) == &outer);
            p->Release();
            CHECK(outer.refs == 1);
        }
        // A pin held by the host keeps the outer object alive.
        IBaseFilter* f = nullptr;
        inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&f));
        IPin* pin = nullptr;
        REQUIRE(f->FindPin(L"In", &pin) == S_OK);
        f->Release();
        // The filter interface's reference is gone, so the second one is the pin's: pins pass
        // their counts on to the outer object as well.
        CHECK(outer.refs == 2);
        pin->Release();
        CHECK(outer.refs == 1);
        // Zero shows that nothing else held the inner object.
        CHECK(inner->Release() == 0);
    }
    // Asked after the block has closed, since the factory and the objects made from it would
    // otherwise still be held.
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("IPersistStream: the record byte for byte, clamping on load, refused records change nothing") {
    ComScope com;
    // Each subcase runs the test case again from the top with a new object. The object of the pass
    // before stored its adjustment when it was destroyed, and the new one would start from that.
    DeleteUserDefault();
    {
        Velnor v;
        NoticeWindow win;
        REQUIRE(v.prop->SetNotifyWindow(win.hwnd, IDC_FILTER_NOTIFY) == S_OK);

        SUBCASE("Save writes exactly the 28-byte record") {
            REQUIRE(v.prop->SetAdjust(-4.5) == S_OK);
            ComPtr<IStream> s;
            REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &s) == S_OK);
            CHECK(v.persist->Save(s, FALSE) == S_OK);
            CHECK(v.persist->IsDirty() == S_OK);
            // Reading the contents has to leave the stream at its end, because the second Save is
            // expected to land behind the first record: 28 + 28 = 56.
            CHECK(Contents(s) == Record(28, IID_ISfPlugInProp, -4.5));
            CHECK(v.persist->Save(s, TRUE) == S_OK);  // appended at the stream's position
            CHECK(v.persist->IsDirty() == S_FALSE);
            CHECK(Position(s) == 56);
            ULARGE_INTEGER max = {};
            CHECK(v.persist->GetSizeMax(&max) == S_OK);
            CHECK(max.QuadPart == 28);
            // Covers the SetAdjust at the start as well as both saves: none of them posts a
            // notice.
            CHECK(win.Take(IDC_FILTER_NOTIFY).empty());
        }

        SUBCASE("Load clamps to the range, dirties and posts one notice") {
            const struct {
                double stored, loaded;
            } cases[] = {{30.0, 12.0}, {-30.0, -12.0}, {7.25, 7.25}, {12.0, 12.0}};
            for (const auto& c : cases) {
                CAPTURE(c.stored);
                ComPtr<IStream> clean;
                REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &clean) == S_OK);
                // Saving with TRUE clears the dirty flag, so that the dirty state found after Load
                // can only come from Load.
                REQUIRE(v.persist->Save(clean, TRUE) == S_OK);
                REQUIRE(v.persist->IsDirty() == S_FALSE);
                ComPtr<IStream> s;
                // Assigned to the raw member, so s takes over the reference StreamOf returned
                // without adding one, and releases it at the end of the pass.
                s.p = StreamOf(Record(28, IID_ISfPlugInProp, c.stored));
                CHECK(v.persist->Load(s) == S_OK);
                CHECK(Position(s) == 28);
                CHECK(v.Adjust() == c.loaded);
                CHECK(v.persist->IsDirty() == S_OK);
                // Exactly one notice in each pass, which also requires Take to have removed those
                // of the pass before.
                CHECK(win.Take(IDC_FILTER_NOTIFY) == std::vector<int>{VELNOR_NOTIFY_LOADED});
            }
        }

        SUBCASE("a wrong size or IID is E_FAIL after 20 bytes; a short record fails; nothing changes") {
            REQUIRE(v.prop->SetAdjust(3.0) == S_OK);
            ComPtr<IStream> clean;
            REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &clean) == S_OK);
            REQUIRE(v.persist->Save(clean, TRUE) == S_OK);
            GUID otherFirst = IID_ISfPlugInProp, otherLast = IID_ISfPlugInProp;
            // One bit changed at the very start of the IID, and below one at its very end, so a
            // comparison that skips either end is caught.
            otherFirst.Data1 ^= 1;
            otherLast.Data4[7] ^= 0x80;
            const struct {
                int line;
                std::vector<BYTE> bytes;
                ULONGLONG consumed;
            } cases[] = {
                {__LINE__, Record(27, IID_ISfPlugInProp, -6.0), 20},
                {__LINE__, Record(29, IID_ISfPlugInProp, -6.0), 20},
                {__LINE__, Record(0, IID_ISfPlugInProp, -6.0), 20},
                {__LINE__, Record(28 + 0x100, IID_ISfPlugInProp, -6.0), 20},
                {__LINE__, Record(28, otherFirst, -6.0), 20},
                {__LINE__, Record(28, otherLast, -6.0), 20},
                {__LINE__, Record(28, IID_IPersistStream, -6.0), 20},
            };
            for (const auto& c : cases) {
                CAPTURE(c.line);
                ComPtr<IStream> s;
                s.p = StreamOf(c.bytes);
                CHECK(v.persist->Load(s) == E_FAIL);
                CHECK(Position(s) == c.consumed);
                CHECK(v.Adjust() == 3.0);
                CHECK(v.persist->IsDirty() == S_FALSE);
                CHECK(win.Take(IDC_FILTER_NOTIFY).empty());
            }
            // The header is right but the parameters are cut short.
            for (size_t keep : {size_t(0), size_t(12), size_t(20), size_t(24), size_t(27)}) {
                CAPTURE(keep);
                auto bytes = Record(28, IID_ISfPlugInProp, -6.0);
                // The cuts leave nothing at all, part of the IID, the header alone, half of the
                // double, and all but its last byte. Only failure is required here, not a
                // particular code.
                bytes.resize(keep);
                ComPtr<IStream> s;
                s.p = StreamOf(bytes);
                CHECK(FAILED(v.persist->Load(s)));
                CHECK(v.Adjust() == 3.0);
                CHECK(v.persist->IsDirty() == S_FALSE);
                CHECK(win.Take(IDC_FILTER_NOTIFY).empty());
            }
        }
        v.prop->SetNotifyWindow(win.hwnd, 0);
    }
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("the per-user default over objects' lives: created empty, written at destruction, read clamped") {
    ComScope com;

    SUBCASE("no default: the key appears empty, the instance starts at 0.0 dB and dirty; the last one destroyed wins") {
        DeleteUserDefault();
        {
            Velnor a;
            CHECK(KeyExists());
            // Making an object creates the key but stores nothing in it; the value first appears
            // when the object is destroyed.
            CHECK(ValueCount() == 0);
            CHECK(a.Adjust() == 0.0);
            CHECK(a.persist->IsDirty() == S_OK);
            REQUIRE(a.prop->SetAdjust(-2.5) == S_OK);
        }
        StoredValue stored;
        REQUIRE(ReadDefault(&stored));
        CHECK(stored.type == REG_BINARY);
        CHECK(stored.bytes == Image(-2.5));
        {
            Velnor b;
            CHECK(b.Adjust() == -2.5);
            // Clean, unlike the first object: a start from a stored default leaves nothing to
            // save, while a start without one counts as dirty.
            CHECK(b.persist->IsDirty() == S_FALSE);
            Velnor c;  // starts from what was stored when it was made
            CHECK(c.Adjust() == -2.5);
            // Two different values, so the stored one tells who wrote last: c stores 2.0, then b
            // replaces it with 1.0.
            REQUIRE(b.prop->SetAdjust(1.0) == S_OK);
            REQUIRE(c.prop->SetAdjust(2.0) == S_OK);
        }  // c is destroyed first, b last
        REQUIRE(ReadDefault(&stored));
        CHECK(stored.bytes == Image(1.0));
    }

    SUBCASE("a value of the wrong type or size is ignored, and replaced at destruction") {
        const DWORD word = 0x41200000;
        const BYTE sixteen[16] = {0, 0, 0, 0, 0, 0, 0x14, 0x40};  // 5.0 followed by zeros
        const char text[] = "5.000000";
        const struct {
            int line;
            DWORD type;
            const void* data;
            DWORD cb;
        } cases[] = {
            {__LINE__, REG_SZ, text, sizeof text},
            {__LINE__, REG_SZ, sixteen, 8},  // right size, wrong type
            {__LINE__, REG_BINARY, &word, 4},
            {__LINE__, REG_BINARY, sixteen, 16},
            {__LINE__, REG_BINARY, sixteen, 0},
            {__LINE__, REG_DWORD, &word, 4},
        };
        for (const auto& c : cases) {
            CAPTURE(c.line);
            DeleteUserDefault();
            WriteDefault(c.type, c.data, c.cb);
            {
                Velnor v;
                // Had the bytes of sixteen been accepted, this would read 5.0. The REG_SZ row with
                // 8 of them holds a whole valid double, so only its type can rule it out.
                CHECK(v.Adjust() == 0.0);
                CHECK(v.persist->IsDirty() == S_OK);
            }
            StoredValue stored;
            REQUIRE(ReadDefault(&stored));
            CHECK(stored.type == REG_BINARY);
            // Nothing was set in between, so the destructor stores the value even when it was
            // never changed.
            CHECK(stored.bytes == Image(0.0));
        }
    }

    SUBCASE("a stored 20.0 is clamped to 12.0 as it is read, and written back clamped") {
        DeleteUserDefault();
        const auto twenty = Image(20.0);
        WriteDefault(REG_BINARY, twenty.data(), 8);
        {
            Velnor v;
            CHECK(v.Adjust() == 12.0);
            // Clamping the stored default leaves the object clean, whereas Load above leaves it
            // dirty even for values that needed no clamping.
            CHECK(v.persist->IsDirty() == S_FALSE);
            ComPtr<IStream> s;
            REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &s) == S_OK);
            REQUIRE(v.persist->Save(s, FALSE) == S_OK);
            CHECK(Contents(s) == Record(28, IID_ISfPlugInProp, 12.0));
        }
        StoredValue stored;
        REQUIRE(ReadDefault(&stored));
        // No setter was called: making and destroying one object is enough to turn the stored 20.0
        // into 12.0.
        CHECK(stored.bytes == Image(12.0));
    }
    DeleteUserDefault();
    CHECK(VelnorCanUnloadNow() == S_OK);
}

TEST_CASE("the one preset: names, bounds, a short name buffer, and applying without a notice") {
    ComScope com;
    DeleteUserDefault();
    {
        Velnor v;
        NoticeWindow win;
        REQUIRE(v.prop->SetNotifyWindow(win.hwnd, IDC_FILTER_NOTIFY) == S_OK);
        LONG count = 0;
        CHECK(v.presets->GetPresetCount(&count) == S_OK);
        CHECK(count == 1);

        WCHAR name[16];
        // The last is the most negative LONG. It and -1 catch a bounds test that checks only the
        // upper end, the others one that checks only the lower.
        for (LONG index : {-1L, 1L, 2L, LONG(0x7fffffff), LONG(0x80000000)}) {
            CAPTURE(index);
            std::fill(std::begin(name), std::end(name), L'#');
            CHECK(v.presets->GetPresetName(index, name, 16) == E_INVALIDARG);
            CHECK(name[0] == L'#');
        }
        // "(Default)" needs 10 wide characters with its terminator.
        for (LONG cch : {10L, 11L, 16L}) {
            CAPTURE(cch);
            std::fill(std::begin(name), std::end(name), L'#');
            // Nine letters and signs plus the terminator make 10, so the first length is an exact
            // fit.
            CHECK(v.presets->GetPresetName(0, name, cch) == S_OK);
            CHECK(std::wstring(name) == L"(Default)");
        }
        // Too short: never written past its length, never a cut name.
        for (LONG cch : {1L, 5L, 9L}) {
            CAPTURE(cch);
            std::fill(std::begin(name), std::end(name), L'#');
            // A length of 9 would hold the text but not its terminator, and still counts as too
            // short.
            CHECK(FAILED(v.presets->GetPresetName(0, name, cch)));
            CHECK(name[0] == L'\0');
            // From index cch on the filler must be untouched: for 9 that is name[9] to name[15].
            // Together with the terminator at the front, the caller gets an empty string inside
            // its own buffer.
            for (LONG i = cch; i < 16; i++) CHECK(name[i] == L'#');
        }

        REQUIRE(v.prop->SetAdjust(6.0) == S_OK);
        ComPtr<IStream> s;
        REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &s) == S_OK);
        // Clears the dirty flag that SetAdjust may have left, so the refused presets can be shown
        // not to set it and preset 0 to set it.
        REQUIRE(v.persist->Save(s, TRUE) == S_OK);
        for (LONG index : {-1L, 1L}) {
            CAPTURE(index);
            CHECK(v.presets->ApplyPreset(index) == E_INVALIDARG);
            CHECK(v.Adjust() == 6.0);
            CHECK(v.persist->IsDirty() == S_FALSE);
        }
        CHECK(v.presets->ApplyPreset(0) == S_OK);
        // Applying the preset moves the adjustment from 6.0 back to 0.0, the same value an object
        // starts with when no default is stored.
        CHECK(v.Adjust() == 0.0);
        CHECK(v.persist->IsDirty() == S_OK);
        // Unlike a successful Load, ApplyPreset changes the value and the dirty flag without
        // telling the window.
        CHECK(win.Take(IDC_FILTER_NOTIFY).empty());
        // Has to come while the window exists: win was declared after v and is therefore destroyed
        // before it.
        v.prop->SetNotifyWindow(win.hwnd, 0);
    }
    // The object has just stored its 0.0 on destruction; this removes it so that later tests don't
    // start from it.
    DeleteUserDefault();
    CHECK(VelnorCanUnloadNow() == S_OK);
}
