// The plug-in DLL itself: exports and their ordinals, version and manifest
// resources, the page's resources, class objects, and self-registration
// with regsvr32.
#include <doctest.h>

#include <windows.h>
#include <ocidl.h>
#include <strmif.h>
#include <uuids.h>

#include <cstring>
#include <string>

#include <velnor/velnor.h>

#include "com_support.h"
#include "registration.h"
#include "server_checks.h"
#include "velnor_setup.h"

using namespace server_checks;

namespace {
std::wstring DllPath() { return BinPath(L"velnor.dll"); }
std::wstring ClassKey(const GUID& clsid) { return L"CLSID\\" + GuidString(clsid); }

struct VelnorDll {
    ServerDll dll = LoadServer(DllPath());
    // Checks that nothing keeps the server busy before the library is freed, so a test has to
    // release its class factories and objects before this one leaves scope. A failed load leaves
    // hModule null and skips both steps.
    ~VelnorDll() {
        if (dll.hModule) {
            CHECK(dll.pCanUnloadNow() == S_OK);
            FreeLibrary(dll.hModule);
        }
    }
};

// CoInitialize's apartment.
struct ComFixture {
    velnor_test::ComScope com{COINIT_APARTMENTTHREADED};
};

// The export directory of a loaded image: names with their ordinals.
struct Export {
    std::string name;
    WORD ordinal;
};
// Reads the export directory straight from the mapped image: in a loaded module each relative
// address is simply an offset from the module handle. h must be a loaded module that has an export
// directory.
std::vector<Export> ListExports(HMODULE h, DWORD* pFunctionCount) {
    const BYTE* base = reinterpret_cast<const BYTE*>(h);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    // Runs parallel to the name table: entry i is the zero-based slot of name i in the function
    // table. Adding Base gives the public ordinal, so slot 2 with a Base of 1 is ordinal 3.
    auto ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
    std::vector<Export> out;
    for (DWORD i = 0; i < exp->NumberOfNames; ++i)
        out.push_back({reinterpret_cast<const char*>(base + names[i]), static_cast<WORD>(ordinals[i] + exp->Base)});
    *pFunctionCount = exp->NumberOfFunctions;
    return out;
}

// The block name is the language and code page in hex, 0000 and 04b0, the pair that the version
// test reads from the Translation entry. pFound separates a missing entry from one that is present
// but empty, since both return an empty string.
std::wstring QueryVersionString(const std::vector<BYTE>& info, const wchar_t* pName, bool* pFound) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + pName;
    void* p = nullptr;
    UINT len = 0;
    *pFound = VerQueryValueW(info.data(), path.c_str(), &p, &len) != FALSE;
    if (!*pFound || !p || len == 0) return std::wstring();
    return std::wstring(static_cast<const wchar_t*>(p));
}
}  // namespace

TEST_CASE("exports by name, with ordinals 1 to 4 in alphabetical order") {
    VelnorDll v;
    REQUIRE(v.dll.hModule != nullptr);
    DWORD cFunctions = 0;
    const auto exports = ListExports(v.dll.hModule, &cFunctions);
    // NumberOfFunctions also covers exports without a name, so together with four names this rules
    // out an extra one exported by ordinal alone.
    CHECK(cFunctions == 4);
    REQUIRE(exports.size() == 4);
    const struct {
        const char* name;
        WORD ordinal;
    } expected[] = {{"DllCanUnloadNow", 1}, {"DllGetClassObject", 2}, {"DllRegisterServer", 3}, {"DllUnregisterServer", 4}};
    // The name table of an image is sorted for the loader's binary search, so index i meets the
    // names in alphabetical order and the ordinals must rise with it.
    for (size_t i = 0; i < 4; ++i) {
        CAPTURE(expected[i].name);
        CHECK(exports[i].name == expected[i].name);  // undecorated, also on x86
        CHECK(exports[i].ordinal == expected[i].ordinal);
        FARPROC byName = GetProcAddress(v.dll.hModule, expected[i].name);
        FARPROC byOrdinal = GetProcAddress(v.dll.hModule, MAKEINTRESOURCEA(expected[i].ordinal));
        void* pByName = reinterpret_cast<void*>(byName);
        CHECK(pByName != nullptr);
        CHECK(pByName == reinterpret_cast<void*>(byOrdinal));
    }
}

TEST_CASE("the version resource marks a self-registering filter DLL of version 0.1.0.0") {
    const std::wstring path = DllPath();
    DWORD handle = 0;
    const DWORD cb = GetFileVersionInfoSizeW(path.c_str(), &handle);
    REQUIRE(cb > 0);
    std::vector<BYTE> info(cb);
    REQUIRE(GetFileVersionInfoW(path.c_str(), 0, cb, info.data()));

    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT len = 0;
    // The root block is the fixed part. The pointer returned leads into info, which has to stay
    // alive and unresized while it is used.
    REQUIRE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &len));
    REQUIRE(len >= sizeof(VS_FIXEDFILEINFO));
    CHECK(pFixed->dwSignature == 0xFEEF04BDu);
    CHECK(pFixed->dwFileVersionMS == 0x00000001u);  // 0.1
    CHECK(pFixed->dwFileVersionLS == 0x00000000u);  // .0.0
    CHECK(pFixed->dwProductVersionMS == 0x00000001u);
    CHECK(pFixed->dwProductVersionLS == 0x00000000u);
    CHECK(pFixed->dwFileType == static_cast<DWORD>(VFT_DLL));
    CHECK(pFixed->dwFileOS == static_cast<DWORD>(VOS_NT_WINDOWS32));

    WORD* pTranslation = nullptr;
    REQUIRE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pTranslation), &len));
    // Four bytes are exactly one pair of 16-bit values, language then code page; 0x04B0 is 1200,
    // UTF-16.
    REQUIRE(len == 4);
    CHECK(pTranslation[0] == 0x0000);
    CHECK(pTranslation[1] == 0x04B0);

    bool found = false;
    CHECK(QueryVersionString(info, L"ActiveMovie", &found) == L"Filter dll");
    CHECK(found);
    QueryVersionString(info, L"OLESelfRegister", &found);
    CHECK(found);
    CHECK(QueryVersionString(info, L"FileVersion", &found) == L"0, 1, 0, 0");
    CHECK(QueryVersionString(info, L"ProductVersion", &found) == L"0, 1, 0, 0");
    CHECK(QueryVersionString(info, L"OriginalFilename", &found) == L"velnor.dll");
    // A name that is not there shows that found can turn false, which gives the checks above their
    // meaning.
    QueryVersionString(info, L"NoSuchEntry", &found);
    CHECK_FALSE(found);
}

TEST_CASE("the manifest and the page's resources are in the DLL") {
    VelnorDll v;
    REQUIRE(v.dll.hModule != nullptr);
    HRSRC hManifest = FindResourceW(v.dll.hModule, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    REQUIRE(hManifest != nullptr);
    const DWORD cb = SizeofResource(v.dll.hModule, hManifest);
    const char* pText = static_cast<const char*>(LockResource(LoadResource(v.dll.hModule, hManifest)));
    REQUIRE(pText != nullptr);
    // The resource is raw bytes without a terminating zero, so its length has to come from
    // SizeofResource.
    const std::string manifest(pText, cb);
    CHECK(manifest.find("requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"") != std::string::npos);

    CHECK(FindResourceW(v.dll.hModule, MAKEINTRESOURCEW(101), reinterpret_cast<LPCWSTR>(RT_DIALOG)) != nullptr);
    CHECK(FindResourceW(v.dll.hModule, MAKEINTRESOURCEW(103), reinterpret_cast<LPCWSTR>(RT_BITMAP)) != nullptr);
    CHECK(FindResourceW(v.dll.hModule, MAKEINTRESOURCEW(104), reinterpret_cast<LPCWSTR>(RT_BITMAP)) != nullptr);
    wchar_t title[64] = {};
    CHECK(LoadStringW(v.dll.hModule, 1, title, 64) > 0);
    CHECK(std::wstring(title) == L"Meter Panel");
}

TEST_CASE_FIXTURE(ComFixture, "class objects of the filter and the page") {
    VelnorDll v;
    REQUIRE(v.dll.hModule != nullptr);
    const struct {
        int line;
        const GUID* clsid;
        const IID* iid;
    } classes[] = {
        {__LINE__, &CLSID_Velnor, &IID_IBaseFilter},
        {__LINE__, &CLSID_VelnorPropertyPage, &IID_IPropertyPage},
    };
    for (const auto& c : classes) {
        CAPTURE(c.line);
        // Starts non-null so that the null check below proves the call cleared the pointer on
        // failure.
        void* pv = reinterpret_cast<void*>(1);
        CHECK(v.dll.pGetClassObject(*c.clsid, IID_IPersist, &pv) == E_NOINTERFACE);
        CHECK(pv == nullptr);
        IClassFactory* pCF = nullptr;
        REQUIRE(v.dll.pGetClassObject(*c.clsid, IID_IClassFactory, reinterpret_cast<void**>(&pCF)) == S_OK);
        CHECK(v.dll.pCanUnloadNow() == S_FALSE);

        // Aggregated creation must ask for the inner unknown.
        COuter outer;
        pv = reinterpret_cast<void*>(1);
        CHECK(pCF->CreateInstance(&outer, *c.iid, &pv) == E_NOINTERFACE);
        CHECK(pv == nullptr);
        // The refused creation must leave no reference on the outer object, whose count started at
        // 1.
        CHECK(outer.cRef == 1);
        IUnknown* pObj = nullptr;
        REQUIRE(pCF->CreateInstance(nullptr, *c.iid, reinterpret_cast<void**>(&pObj)) == S_OK);
        // Released before the next check, so that the S_FALSE there comes from the object alone.
        // Once the object goes too, the answer has to turn to S_OK, and the next round starts with
        // nothing alive.
        pCF->Release();
        CHECK(v.dll.pCanUnloadNow() == S_FALSE);  // the object is alive
        pObj->Release();
        CHECK(v.dll.pCanUnloadNow() == S_OK);
    }
    const GUID kOther = {0x9bc03304, 0x4aa1, 0x495a, {0x80, 0xac, 0x4d, 0x06, 0xd5, 0xfa, 0x28, 0xdb}};
    void* pv = nullptr;
    CHECK(v.dll.pGetClassObject(kOther, IID_IClassFactory, &pv) == CLASS_E_CLASSNOTAVAILABLE);
}

TEST_CASE("the registration record of the filter") {
    const AMOVIESETUP_FILTER& f = g_VelnorSetupFilter;
    CHECK(*f.clsID == CLSID_Velnor);
    CHECK(std::wstring(f.strName) == L"Velnor");
    CHECK(f.dwMerit == 0x00200000u);
    REQUIRE(f.nPins == 2);
    const struct {
        const wchar_t* name;
        BOOL bOutput;
        const wchar_t* connectsTo;
    } pins[] = {{L"Input", FALSE, L"Output"}, {L"Output", TRUE, L"Input"}};
    for (UINT i = 0; i < 2; ++i) {
        CAPTURE(i);
        const AMOVIESETUP_PIN& p = f.lpPin[i];
        CHECK(std::wstring(p.strName) == pins[i].name);
        CHECK(p.bRendered == FALSE);
        CHECK(p.bOutput == pins[i].bOutput);
        CHECK(p.bZero == FALSE);
        CHECK(p.bMany == FALSE);
        CHECK(*p.clsConnectsToFilter == CLSID_NULL);
        CHECK(std::wstring(p.strConnectsToPin) == pins[i].connectsTo);
        REQUIRE(p.nMediaTypes == 1);
        CHECK(*p.lpMediaType[0].clsMajorType == MEDIATYPE_Audio);
        CHECK(*p.lpMediaType[0].clsMinorType == GUID_NULL);
    }
    CHECK(f.lpPin[0].lpMediaType == f.lpPin[1].lpMediaType);  // one record shared by both pins
}

namespace {
// line is the caller's __LINE__: CAPTURE adds it to a failure message, which tells apart the
// several calls from one test. COM must be initialised for the category search.
void CheckVelnorRegistered(int line) {
    CAPTURE(line);
    const std::wstring dllPath = DllPath();
    const struct {
        const GUID* clsid;
        const wchar_t* name;
    } classes[] = {{&CLSID_Velnor, L"Velnor"}, {&CLSID_VelnorPropertyPage, L"Velnor Property Page"}};
    for (const auto& c : classes) {
        CAPTURE(GuidString(*c.clsid));
        std::wstring value;
        // A null value name reads the key's default value, which holds the class name here and the
        // DLL path under InprocServer32.
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*c.clsid), nullptr, &value));
        CHECK(value == c.name);
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*c.clsid) + L"\\InprocServer32", nullptr, &value));
        CHECK(_wcsicmp(value.c_str(), dllPath.c_str()) == 0);
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*c.clsid) + L"\\InprocServer32", L"ThreadingModel", &value));
        CHECK(value == L"Both");
    }
    const auto found = FindInFilterCategory(CLSID_Velnor);
    // Exactly one entry, also after a second registration: running regsvr32 twice must not add
    // another. The checks below index into the result, hence REQUIRE.
    REQUIRE(found.size() == 1);
    CHECK(found[0].friendlyName == L"Velnor");
    REQUIRE(found[0].filterDataValid);
    CHECK(found[0].merit == 0x00200000u);
    REQUIRE(found[0].pins.size() == 2);
    CHECK(found[0].pins[0].flags == 0);
    CHECK(found[0].pins[1].flags == static_cast<DWORD>(REG_PINFLAG_B_OUTPUT));
    for (const RegisteredPin& pin : found[0].pins) {
        REQUIRE(pin.types.size() == 1);
        CHECK(pin.types[0].major == MEDIATYPE_Audio);
        CHECK(pin.types[0].minor == GUID_NULL);
    }
    CHECK(FindInFilterCategory(CLSID_VelnorPropertyPage).empty());  // the page is no filter
}

// Looks for the class keys themselves, so a leftover subkey such as InprocServer32 fails the check
// too, because it keeps its parent key in existence.
void CheckVelnorUnregistered(int line) {
    CAPTURE(line);
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_Velnor)));
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_VelnorPropertyPage)));
    CHECK(FindInFilterCategory(CLSID_Velnor).empty());
}
}  // namespace

TEST_CASE_FIXTURE(ComFixture, "regsvr32 registers both classes and the filter, once, and removes them all") {
    const std::wstring dllPath = DllPath();
    // The first run brings the registry to a known state whatever was there before; only then does
    // the second really meet an unregistered server.
    REQUIRE(RunRegsvr32(dllPath, true) == 0);
    REQUIRE(RunRegsvr32(dllPath, true) == 0);  // never registered: still succeeds
    CheckVelnorUnregistered(__LINE__);

    REQUIRE(RunRegsvr32(dllPath, false) == 0);
    CheckVelnorRegistered(__LINE__);
    REQUIRE(RunRegsvr32(dllPath, false) == 0);
    CheckVelnorRegistered(__LINE__);

    // What hosts do next: create the filter by its CLSID and find its page.
    IBaseFilter* pFilter = nullptr;
    // COM finds the DLL through the keys just written, so this has to stand between registering
    // and removing.
    REQUIRE(CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&pFilter)) == S_OK);
    CLSID clsid = {};
    CHECK(pFilter->GetClassID(&clsid) == S_OK);
    CHECK(clsid == CLSID_Velnor);
    IPropertyPage* pPage = nullptr;
    REQUIRE(CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                             reinterpret_cast<void**>(&pPage)) == S_OK);
    pPage->Release();
    pFilter->Release();

    // regsvr32 is a process of its own, so it can edit the registry while this process still has
    // the DLL loaded.
    REQUIRE(RunRegsvr32(dllPath, true) == 0);
    CheckVelnorUnregistered(__LINE__);

    // Leave the prefix as other tests of this tree expect it: registered.
    REQUIRE(RunRegsvr32(dllPath, false) == 0);
    CheckVelnorRegistered(__LINE__);

    // Loading the same path again only raises the module's reference count, so the destructor's
    // check sees the object counts left after pFilter and pPage were released.
    VelnorDll v;  // the instance COM loaded
    REQUIRE(v.dll.hModule != nullptr);
}

TEST_CASE_FIXTURE(ComFixture, "through the older mapper the filter's pins carry their names") {
    IFilterMapper* pMapper = nullptr;
    // The category record that FindInFilterCategory returns holds flags and types for a pin but no
    // name. IFilterMapper writes a registry key named after each pin, so the names can be checked
    // here.
    REQUIRE(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                             reinterpret_cast<void**>(&pMapper)) == S_OK);
    // A private CLSID for the record, so that the real registration is not touched.
    const GUID kScratch = {0x9bc03304, 0x4aa1, 0x495a, {0x80, 0xac, 0x4d, 0x06, 0xd5, 0xfa, 0x28, 0xdc}};
    // A shallow copy: only the CLSID changes, while name, merit and pins stay those of the real
    // record. kScratch has to outlive the copy, which holds its address.
    AMOVIESETUP_FILTER scratch = g_VelnorSetupFilter;
    scratch.clsID = &kScratch;
    CHECK(AMovieSetupRegisterFilter(&scratch, pMapper, TRUE) == S_OK);
    const std::wstring pins = ClassKey(kScratch) + L"\\Pins\\";
    for (const wchar_t* name : {L"Input", L"Output"}) {
        CAPTURE(std::wstring(name));
        // Each pin key carries its types as nested keys, major type and then subtype, so the
        // deepest path proves pin name and type pair in one lookup.
        CHECK(KeyExists(HKEY_CLASSES_ROOT,
                        pins + name + L"\\Types\\" + GuidString(MEDIATYPE_Audio) + L"\\" + GuidString(GUID_NULL)));
    }
    std::wstring filterName;
    CHECK(ReadRegString(HKEY_CLASSES_ROOT, L"Filter\\" + GuidString(kScratch), nullptr, &filterName));
    CHECK(filterName == L"Velnor");
    CHECK(AMovieSetupRegisterFilter(&scratch, pMapper, FALSE) == S_OK);
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, pins + L"Input"));
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, pins + L"Output"));
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Filter\\" + GuidString(kScratch)));
    pMapper->Release();
    // Unregistering is checked above for the Pins and Filter keys only. This deletes whatever
    // remains of the scratch class key, so that a later run starts without it.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(kScratch).c_str());
}
