// The class factory, class-object lookup, unload test and entry function of
// the base classes, driven through a test server DLL's exports.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>
#include <objidl.h>

#include "server_checks.h"
#include "test_server/test_setup.h"

using namespace server_checks;

namespace {
// The DLL is loaded before the case body and checked for unloading after it, so a case must
// release each pointer it obtained before it ends. LoadServer sets hModule only when all four
// exports were found, which is why the cases require it before they call through the export
// pointers.
struct ServerFixture {
    ServerDll dll = LoadServer(BinPath(L"vtestsrv.dll"));
    ~ServerFixture() {
        if (dll.hModule) {
            // Every case must leave nothing alive behind.
            CHECK(dll.pCanUnloadNow() == S_OK);
            FreeLibrary(dll.hModule);
        }
    }
    // The caller gets one reference and must release it. A server class whose objects cannot be
    // created still yields a factory here, because its failure only shows in CreateInstance.
    IClassFactory* Factory(const GUID& clsid) {
        IClassFactory* pCF = nullptr;
        REQUIRE(dll.pGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&pCF)) == S_OK);
        REQUIRE(pCF != nullptr);
        return pCF;
    }
};
}  // namespace

TEST_CASE_FIXTURE(ServerFixture, "DllGetClassObject checks the interface before the class") {
    REQUIRE(dll.hModule != nullptr);
    const GUID kUnknownClsid = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Case {
        int line;
        const GUID* clsid;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {__LINE__, &CLSID_TestFilter, &IID_IClassFactory, S_OK},
        {__LINE__, &CLSID_TestPage, &IID_IClassFactory, S_OK},
        {__LINE__, &CLSID_TestFilter, &IID_IUnknown, S_OK},
        {__LINE__, &kUnknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {__LINE__, &CLSID_TestFilter, &IID_IPersist, E_NOINTERFACE},
        {__LINE__, &kUnknownClsid, &IID_IPersist, E_NOINTERFACE},  // before the CLSID is looked at
        {__LINE__, &CLSID_TestPage, &IID_IClassFactory2, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        CAPTURE(c.line);
        // Starts as a non-null dummy, so a failing call that leaves the output untouched is caught
        // by the null check below.
        void* pv = reinterpret_cast<void*>(1);
        CHECK(dll.pGetClassObject(*c.clsid, *c.iid, &pv) == c.hr);
        if (c.hr == S_OK) {
            REQUIRE(pv != nullptr);
            // Must come before the Release: at this point the factory just returned is the only
            // thing that keeps the module in use.
            CHECK(dll.pCanUnloadNow() == S_FALSE);  // a class factory is alive
            static_cast<IUnknown*>(pv)->Release();
        } else {
            CHECK(pv == nullptr);
        }
    }
    CHECK(dll.pGetClassObject(CLSID_TestFilter, IID_IClassFactory, nullptr) == E_POINTER);
}

// COM identity requires that asking any interface of one object for IUnknown gives the same
// pointer. The second request therefore goes through pCF2, which was itself obtained by a query,
// and not through pCF again.
TEST_CASE_FIXTURE(ServerFixture, "the class factory's identity and interfaces") {
    REQUIRE(dll.hModule != nullptr);
    IClassFactory* pCF = Factory(CLSID_TestFilter);
    IUnknown* pUnk = nullptr;
    REQUIRE(pCF->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)) == S_OK);
    IUnknown* pUnk2 = nullptr;
    IClassFactory* pCF2 = nullptr;
    REQUIRE(pCF->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pCF2)) == S_OK);
    REQUIRE(pCF2->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk2)) == S_OK);
    CHECK(pUnk == pUnk2);
    void* pv = reinterpret_cast<void*>(1);
    CHECK(pCF->QueryInterface(IID_IPersist, &pv) == E_NOINTERFACE);
    CHECK(pv == nullptr);
    // Each successful query added a reference. Once these three are given back, only the one from
    // Factory is left, so the last Release has to return 0.
    pUnk2->Release();
    pCF2->Release();
    pUnk->Release();
    CHECK(pCF->Release() == 0);
}

TEST_CASE_FIXTURE(ServerFixture, "CreateInstance results") {
    REQUIRE(dll.hModule != nullptr);
    struct Case {
        int line;
        const GUID* clsid;
        bool aggregate;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {__LINE__, &CLSID_TestFilter, false, &IID_IUnknown, S_OK},
        {__LINE__, &CLSID_TestFilter, false, &IID_IPersist, S_OK},
        {__LINE__, &CLSID_TestPage, false, &IID_IPersist, S_OK},
        {__LINE__, &CLSID_TestFilter, false, &IID_IClassFactory, E_NOINTERFACE},  // object deleted again
        {__LINE__, &CLSID_TestFilter, true, &IID_IPersist, E_NOINTERFACE},
        {__LINE__, &CLSID_TestFilter, true, &IID_IUnknown, S_OK},
        {__LINE__, &CLSID_TestFails, false, &IID_IUnknown, E_ACCESSDENIED},
        {__LINE__, &CLSID_TestNullOk, false, &IID_IUnknown, E_OUTOFMEMORY},
        {__LINE__, &CLSID_TestRefused, false, &IID_IUnknown, E_ABORT},  // object with a failure is deleted
        {__LINE__, &CLSID_TestThrows, false, &IID_IUnknown, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        // The row's source line appears in a failure message, since all rows share the same
        // checks.
        CAPTURE(c.line);
        IClassFactory* pCF = Factory(*c.clsid);
        COuter outer;
        void* pv = reinterpret_cast<void*>(1);
        // With an outer object COM allows only IUnknown as the requested interface, so the two
        // aggregate rows differ in the IID alone: IPersist is refused and IUnknown succeeds.
        CHECK(pCF->CreateInstance(c.aggregate ? &outer : nullptr, *c.iid, &pv) == c.hr);
        if (c.hr == S_OK) {
            REQUIRE(pv != nullptr);
            // Zero shows that the factory handed over exactly one reference. In the aggregated row
            // this pointer is the inner object's own unknown, so the Release reaches the inner
            // count and leaves the outer one alone.
            CHECK(static_cast<IUnknown*>(pv)->Release() == 0);
        } else {
            CHECK(pv == nullptr);
        }
        // Holds for successes and failures alike: creating and destroying an inner object must not
        // leave a reference on the outer one.
        CHECK(outer.cRef == 1);
        CHECK(pCF->Release() == 0);
        // Asked after the factory's Release, because a live factory alone would already give
        // S_FALSE.
        CHECK(dll.pCanUnloadNow() == S_OK);  // nothing left alive, nothing leaked
    }
    IClassFactory* pCF = Factory(CLSID_TestFilter);
    CHECK(pCF->CreateInstance(nullptr, IID_IUnknown, nullptr) == E_POINTER);
    pCF->Release();
}

TEST_CASE_FIXTURE(ServerFixture, "an aggregated object delegates to its outer unknown") {
    REQUIRE(dll.hModule != nullptr);
    IClassFactory* pCF = Factory(CLSID_TestFilter);
    COuter outer;
    IUnknown* pInner = nullptr;
    REQUIRE(pCF->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&pInner)) == S_OK);
    // With the factory gone, the S_FALSE expected further down can only come from the inner
    // object.
    pCF->Release();
    IPersist* pPersist = nullptr;
    REQUIRE(pInner->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&pPersist)) == S_OK);
    CHECK(outer.cRef == 2);  // the interface's reference went to the outer object
    CLSID clsid = {};
    CHECK(pPersist->GetClassID(&clsid) == S_OK);
    CHECK(clsid == CLSID_TestFilter);
    // Released before pInner, since the interface is implemented by the inner object and must not
    // be used after that object is destroyed. The outer count goes from 2 back to 1.
    pPersist->Release();
    CHECK(outer.cRef == 1);
    CHECK(dll.pCanUnloadNow() == S_FALSE);  // the inner object is alive
    CHECK(pInner->Release() == 0);
}

TEST_CASE_FIXTURE(ServerFixture, "DllCanUnloadNow follows objects, factories and server locks") {
    REQUIRE(dll.hModule != nullptr);
    CHECK(dll.pCanUnloadNow() == S_OK);
    IClassFactory* pCF = Factory(CLSID_TestPage);
    CHECK(dll.pCanUnloadNow() == S_FALSE);
    // Locked twice to show that locks are counted and not kept as a flag: the count goes 2, 1, 0,
    // and only the last step lets the module unload.
    CHECK(pCF->LockServer(TRUE) == S_OK);
    CHECK(pCF->LockServer(TRUE) == S_OK);
    IUnknown* pObj = nullptr;
    REQUIRE(pCF->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pObj)) == S_OK);
    pCF->Release();
    CHECK(dll.pCanUnloadNow() == S_FALSE);  // object and two locks
    pObj->Release();
    CHECK(dll.pCanUnloadNow() == S_FALSE);  // two locks
    // The lock outlives the factory that took it.
    pCF = Factory(CLSID_TestPage);
    CHECK(pCF->LockServer(FALSE) == S_OK);
    pCF->Release();
    CHECK(dll.pCanUnloadNow() == S_FALSE);  // one lock
    pCF = Factory(CLSID_TestPage);
    CHECK(pCF->LockServer(FALSE) == S_OK);
    pCF->Release();
    CHECK(dll.pCanUnloadNow() == S_OK);
}

// The fixture is a local here and not a base, because the state of comctl32 must be sampled before
// the server DLL is loaded.
TEST_CASE("the entry function saves the module, the platform and runs init routines once") {
    const bool comctlLoaded = GetModuleHandleW(L"comctl32.dll") != nullptr;
    ServerFixture f;
    REQUIRE(f.dll.hModule != nullptr);
    auto pInit = reinterpret_cast<LONG(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(f.dll.hModule, "TestServerInitAttachCount")));
    auto pInstance = reinterpret_cast<HINSTANCE(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(f.dll.hModule, "TestServerInstance")));
    auto pPlatform = reinterpret_cast<DWORD(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(f.dll.hModule, "TestServerPlatform")));
    // LoadServer does not look up these three exports, so they are checked before use. They are
    // folded into one bool because doctest's assertion macros do not accept an expression joined
    // with &&.
    const bool bExported = pInit && pInstance && pPlatform;
    REQUIRE(bExported);
    CHECK(pInit() == 1);  // once, with the template's own CLSID
    CHECK(pInstance() == f.dll.hModule);
    CHECK(pPlatform() == VER_PLATFORM_WIN32_NT);
    // The trackbar class that property pages need is there once the module
    // is loaded, even in a program that never initialised the common controls.
    CAPTURE(comctlLoaded);
    WNDCLASSEXW wc = {};
    // GetClassInfoExW expects the structure's size to be filled in before the call.
    wc.cbSize = sizeof(wc);
    CHECK(GetClassInfoExW(nullptr, TRACKBAR_CLASSW, &wc));
}
