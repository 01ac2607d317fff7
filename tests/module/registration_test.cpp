// Self-registration of a server on the base classes, with regsvr32 under the
// build tree's prefix, and the one-filter helpers on both mapper interfaces.
#include <doctest.h>

#include <windows.h>
#include <strmif.h>
#include <uuids.h>

#include <string>
#include <vector>

#include <velnor/velnor.h>

#include "com_support.h"
#include "registration.h"
#include "server_checks.h"
#include "test_server/test_setup.h"

using namespace server_checks;

namespace {
const GUID* const kServerClasses[] = {&CLSID_TestFilter, &CLSID_TestPage, &CLSID_TestFails,
                                      &CLSID_TestNullOk, &CLSID_TestRefused, &CLSID_TestThrows};

std::wstring ClassKey(const GUID& clsid) { return L"CLSID\\" + GuidString(clsid); }

// A REG_DWORD under HKEY_CLASSES_ROOT, or ~0u when missing.
DWORD ReadRegDword(const std::wstring& key, const wchar_t* pValue) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return ~0u;
    DWORD value = 0, type = 0, cb = sizeof(value);
    const LONG rc = RegQueryValueExW(h, pValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
    RegCloseKey(h);
    return (rc == ERROR_SUCCESS && type == REG_DWORD) ? value : ~0u;
}

// Every case starts with the test filter known to neither mapper, whatever
// an earlier, interrupted run left in the prefix.
struct ComFixture {
    velnor_test::ComScope com{COINIT_APARTMENTTHREADED};  // CoInitialize's apartment
    ComFixture() {
        IFilterMapper* pMapper = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                                       reinterpret_cast<void**>(&pMapper)))) {
            pMapper->UnregisterFilter(CLSID_TestFilter);
            pMapper->Release();
        }
        AMovieSetupRegisterFilter(&g_TestSetupFilter, FALSE);
    }
};

// The test filter's record as the mapper keeps it: what the setup record says.
void CheckTestFilterListed(int line) {
    CAPTURE(line);
    const auto found = FindInFilterCategory(CLSID_TestFilter);
    REQUIRE(found.size() == 1);
    const RegisteredFilter& f = found[0];
    CHECK(f.friendlyName == kTestFilterName);
    REQUIRE(f.filterDataValid);
    CHECK(f.merit == kTestFilterMerit);
    REQUIRE(f.pins.size() == 2);
    CHECK(f.pins[0].flags == 0);
    CHECK(f.pins[1].flags == REG_PINFLAG_B_OUTPUT);
    REQUIRE(f.pins[0].types.size() == 2);
    CHECK(f.pins[0].types[0].major == MEDIATYPE_Audio);
    CHECK(f.pins[0].types[0].minor == MEDIASUBTYPE_PCM);
    CHECK(f.pins[0].types[1].major == MEDIATYPE_Audio);
    CHECK(f.pins[0].types[1].minor == GUID_NULL);
    REQUIRE(f.pins[1].types.size() == 1);
    CHECK(f.pins[1].types[0].major == MEDIATYPE_Audio);
    CHECK(f.pins[1].types[0].minor == GUID_NULL);
}

void CheckClassKeys(const std::wstring& dllPath, int line) {
    CAPTURE(line);
    for (const GUID* pClsid : kServerClasses) {
        CAPTURE(GuidString(*pClsid));
        std::wstring value;
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*pClsid), nullptr, &value));
        CHECK(!value.empty());
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*pClsid) + L"\\InprocServer32", nullptr, &value));
        CHECK(_wcsicmp(value.c_str(), dllPath.c_str()) == 0);
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*pClsid) + L"\\InprocServer32", L"ThreadingModel", &value));
        CHECK(value == L"Both");
    }
    std::wstring name;
    CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(CLSID_TestFilter), nullptr, &name));
    CHECK(name == kTestFilterName);
}

void CheckNothingRegistered(int line) {
    CAPTURE(line);
    for (const GUID* pClsid : kServerClasses) {
        CAPTURE(GuidString(*pClsid));
        CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(*pClsid)));
    }
    CHECK(FindInFilterCategory(CLSID_TestFilter).empty());
}
}  // namespace

TEST_CASE_FIXTURE(ComFixture, "regsvr32 registers, re-registers and unregisters the test server") {
    const std::wstring dllPath = BinPath(L"vtestsrv.dll");
    // Start from nothing, whatever an earlier run left: unregistering what was
    // never registered succeeds.
    REQUIRE(RunRegsvr32(dllPath, true) == 0);
    REQUIRE(RunRegsvr32(dllPath, true) == 0);
    CheckNothingRegistered(__LINE__);

    REQUIRE(RunRegsvr32(dllPath, false) == 0);
    CheckClassKeys(dllPath, __LINE__);
    CheckTestFilterListed(__LINE__);

    // Registered a second time: the same keys and one mapper entry.
    REQUIRE(RunRegsvr32(dllPath, false) == 0);
    CheckClassKeys(dllPath, __LINE__);
    CheckTestFilterListed(__LINE__);

    // The registered server is reachable through COM by its CLSID.
    IPersist* pPersist = nullptr;
    REQUIRE(CoCreateInstance(CLSID_TestFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                             reinterpret_cast<void**>(&pPersist)) == S_OK);
    CLSID clsid = {};
    CHECK(pPersist->GetClassID(&clsid) == S_OK);
    CHECK(clsid == CLSID_TestFilter);
    CHECK(pPersist->Release() == 0);

    REQUIRE(RunRegsvr32(dllPath, true) == 0);
    CheckNothingRegistered(__LINE__);

    // The DLL that COM loaded lets go when asked.
    ServerDll dll = LoadServer(dllPath);
    REQUIRE(dll.hModule != nullptr);
    CHECK(dll.pCanUnloadNow() == S_OK);
    FreeLibrary(dll.hModule);
    CoFreeUnusedLibraries();
}

TEST_CASE_FIXTURE(ComFixture, "the exports register in-process and report the module path of this DLL") {
    const std::wstring dllPath = BinPath(L"vtestsrv.dll");
    ServerDll dll = LoadServer(dllPath);
    REQUIRE(dll.hModule != nullptr);
    CHECK(dll.pUnregisterServer() == S_OK);
    CHECK(dll.pRegisterServer() == S_OK);
    CheckClassKeys(dllPath, __LINE__);
    CheckTestFilterListed(__LINE__);
    CHECK(dll.pUnregisterServer() == S_OK);
    CheckNothingRegistered(__LINE__);
    CHECK(dll.pUnregisterServer() == S_OK);
    CHECK(dll.pCanUnloadNow() == S_OK);
    FreeLibrary(dll.hModule);
}

TEST_CASE_FIXTURE(ComFixture, "one filter's registration through IFilterMapper2") {
    CHECK(AMovieSetupRegisterFilter(nullptr, TRUE) == S_FALSE);
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, FALSE) == S_OK);
    CHECK(FindInFilterCategory(CLSID_TestFilter).empty());
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, TRUE) == S_OK);
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, TRUE) == S_OK);
    CheckTestFilterListed(__LINE__);
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, FALSE) == S_OK);
    CHECK(FindInFilterCategory(CLSID_TestFilter).empty());
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, FALSE) == S_OK);
}

TEST_CASE_FIXTURE(ComFixture, "the fallback to IFilterMapper registers pins with their names") {
    IFilterMapper* pMapper = nullptr;
    REQUIRE(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                             reinterpret_cast<void**>(&pMapper)) == S_OK);
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, pMapper, FALSE) == S_OK);
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, pMapper, TRUE) == S_OK);
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, pMapper, TRUE) == S_OK);

    // The older mapper keeps the merit and each pin under its name, with its
    // flags and media types (Wine's keeps no connects-to values).
    CHECK(ReadRegDword(ClassKey(CLSID_TestFilter), L"Merit") == kTestFilterMerit);
    const std::wstring pins = ClassKey(CLSID_TestFilter) + L"\\Pins\\";
    struct PinCase {
        int line;
        const wchar_t* name;
        DWORD direction;
        const GUID* types[2];
    } cases[] = {
        {__LINE__, L"In Pin", 0, {&MEDIASUBTYPE_PCM, &MEDIASUBTYPE_NULL}},
        {__LINE__, L"Out Pin", 1, {&MEDIASUBTYPE_NULL, nullptr}},
    };
    for (const PinCase& c : cases) {
        CAPTURE(c.line);
        const std::wstring key = pins + c.name;
        REQUIRE(KeyExists(HKEY_CLASSES_ROOT, key));
        CHECK(ReadRegDword(key, L"Direction") == c.direction);
        CHECK(ReadRegDword(key, L"IsRendered") == 0);
        CHECK(ReadRegDword(key, L"AllowedZero") == 0);
        CHECK(ReadRegDword(key, L"AllowedMany") == 0);
        for (const GUID* pSub : c.types) {
            if (!pSub) continue;
            CHECK(KeyExists(HKEY_CLASSES_ROOT, key + L"\\Types\\" + GuidString(MEDIATYPE_Audio) + L"\\" + GuidString(*pSub)));
        }
    }
    std::wstring name;
    CHECK(ReadRegString(HKEY_CLASSES_ROOT, L"Filter\\" + GuidString(CLSID_TestFilter), nullptr, &name));
    CHECK(name == kTestFilterName);

    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, pMapper, FALSE) == S_OK);
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Filter\\" + GuidString(CLSID_TestFilter)));
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, pins + L"In Pin"));
    CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, pins + L"Out Pin"));
    CHECK(AMovieSetupRegisterFilter(&g_TestSetupFilter, pMapper, FALSE) == S_OK);
    pMapper->Release();
    CHECK(FindInFilterCategory(CLSID_TestFilter).empty());
}

namespace {
// A folder under the temporary directory whose name no single ANSI code page
// can spell: Cyrillic, CJK and Devanagari together.
std::wstring UnicodeFolder() {
    wchar_t temp[MAX_PATH] = {};
    REQUIRE(GetTempPathW(MAX_PATH, temp) > 0);
    return std::wstring(temp) + L"velnor-\u0412\u0435\u043b\u043d\u043e\u0440-\u97f3\u91cf-\u092e\u0940\u091f\u0930";
}

// True when the ANSI code page cannot hold the text (a narrow copy of the
// path would name another file).
bool OutsideCodePage(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &usedDefault);
    return usedDefault != FALSE;
}

// For messages: doctest prints no wide strings.
std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// One server DLL of the build: its classes with their names (null: any
// non-empty name), its filter, and one class a host creates by CLSID.
struct ServerClass {
    const GUID* clsid;
    const wchar_t* name;
};
struct ServerCase {
    int line;
    const wchar_t* file;
    std::vector<ServerClass> classes;
    const GUID* filter;
    const GUID* create;
    const IID* iid;
};

void CheckRegisteredAt(const ServerCase& c, const std::wstring& dllPath, int line) {
    CAPTURE(line);
    for (const ServerClass& k : c.classes) {
        CAPTURE(Utf8(GuidString(*k.clsid)));
        std::wstring value;
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*k.clsid), nullptr, &value));
        if (k.name) CHECK(value == k.name);
        CHECK(!value.empty());
        value.clear();
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*k.clsid) + L"\\InprocServer32", nullptr, &value));
        CHECK(Utf8(value) == Utf8(dllPath));  // exactly, character for character
        CHECK(GetFileAttributesW(value.c_str()) != INVALID_FILE_ATTRIBUTES);
        CHECK(ReadRegString(HKEY_CLASSES_ROOT, ClassKey(*k.clsid) + L"\\InprocServer32", L"ThreadingModel", &value));
        CHECK(value == L"Both");
    }
    CHECK(FindInFilterCategory(*c.filter).size() == 1);
}

void CheckNoneRegistered(const ServerCase& c, int line) {
    CAPTURE(line);
    for (const ServerClass& k : c.classes) {
        CAPTURE(Utf8(GuidString(*k.clsid)));
        CHECK_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(*k.clsid)));
    }
    CHECK(FindInFilterCategory(*c.filter).empty());
}
}  // namespace

TEST_CASE_FIXTURE(ComFixture, "a server in a folder named outside the code page registers its real path, "
                              "is created from there, and unregisters") {
    const std::wstring folder = UnicodeFolder();
    // Where the ANSI code page is UTF-8 every name fits; elsewhere the folder
    // must really be one a narrow path cannot name, or this shows nothing.
    if (GetACP() != CP_UTF8) REQUIRE(OutsideCodePage(folder));
    const ServerCase cases[] = {
        {__LINE__, L"vtestsrv.dll",
         {{&CLSID_TestFilter, kTestFilterName}, {&CLSID_TestPage, nullptr}, {&CLSID_TestFails, nullptr},
          {&CLSID_TestNullOk, nullptr}, {&CLSID_TestRefused, nullptr}, {&CLSID_TestThrows, nullptr}},
         &CLSID_TestFilter, &CLSID_TestFilter, &IID_IPersist},
        {__LINE__, L"velnor.dll",
         {{&CLSID_Velnor, L"Velnor"}, {&CLSID_VelnorPropertyPage, L"Velnor Property Page"}},
         &CLSID_Velnor, &CLSID_Velnor, &IID_IBaseFilter},
    };
    for (const ServerCase& c : cases) {
        CAPTURE(c.line);
        const std::wstring built = BinPath(c.file);
        const std::wstring copy = folder + L"\\" + c.file;
        // Nothing of the build's own registration may answer for the copy.
        REQUIRE(RunRegsvr32(built, true) == 0);
        CreateDirectoryW(folder.c_str(), nullptr);
        REQUIRE(CopyFileW(built.c_str(), copy.c_str(), FALSE));

        REQUIRE(RunRegsvr32(copy, false) == 0);
        CheckRegisteredAt(c, copy, __LINE__);

        // COM loads the copy from the registered path and its class works.
        IPersist* pObject = nullptr;
        REQUIRE(CoCreateInstance(*c.create, nullptr, CLSCTX_INPROC_SERVER, *c.iid,
                                 reinterpret_cast<void**>(&pObject)) == S_OK);
        CHECK(GetModuleHandleW(copy.c_str()) != nullptr);
        CHECK(GetModuleHandleW(built.c_str()) == nullptr);
        CLSID clsid = {};
        CHECK(pObject->GetClassID(&clsid) == S_OK);
        CHECK(clsid == *c.create);
        CHECK(velnor_test::LoadedDllCanUnloadNow(copy) == S_FALSE);
        CHECK(pObject->Release() == 0);
        CHECK(velnor_test::LoadedDllCanUnloadNow(copy) == S_OK);

        REQUIRE(RunRegsvr32(copy, true) == 0);
        CheckNoneRegistered(c, __LINE__);

        // Leave the prefix as the other tests of the tree expect it: the
        // plug-in registered from the build, the test server not at all.
        if (c.filter == &CLSID_Velnor) REQUIRE(RunRegsvr32(built, false) == 0);
        // COM lets go of the copy now (the second call frees what the first
        // found unused), so it can be deleted.
        CoFreeUnusedLibrariesEx(0, 0);
        CoFreeUnusedLibrariesEx(0, 0);
        CHECK(GetModuleHandleW(copy.c_str()) == nullptr);
        CHECK(DeleteFileW(copy.c_str()));
    }
    CHECK(RemoveDirectoryW(folder.c_str()));
}
