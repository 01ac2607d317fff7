// A COM server on the base classes with trivial objects: proves the class
// factory, the entry function and self-registration without the plug-in.
#include <windows.h>
#include <objidl.h>

#include <new>

#include "class_factory.h"
#include "dll_entry.h"
#include "module_instance.h"
#include "registration.h"
#include "test_setup.h"

namespace {
// Answers IPersist beside what CUnknown answers, and GetClassID hands back the CLSID given at
// construction, so a caller can tell which table entry made the object.
class CTestObject : public CUnknown, public IPersist {
public:
    CTestObject(IUnknown* pUnkOuter, const CLSID& clsid) : CUnknown(L"Test object", pUnkOuter), m_clsid(clsid) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP GetClassID(CLSID* pClsid) override {
        if (!pClsid) return E_POINTER;
        *pClsid = m_clsid;
        return S_OK;
    }

private:
    CLSID m_clsid;
};

// The CLSID is a template argument because a creation function gets only the outer unknown and the
// result pointer. *phr is written only when the allocation fails, so on success the caller's
// initial value stands.
template <const GUID& Clsid>
CUnknown* WINAPI CreateTestObject(IUnknown* pUnkOuter, HRESULT* phr) {
    CUnknown* p = new (std::nothrow) CTestObject(pUnkOuter, Clsid);
    if (!p) *phr = E_OUTOFMEMORY;
    return p;
}
CUnknown* WINAPI CreateFails(IUnknown*, HRESULT* phr) {
    *phr = E_ACCESSDENIED;
    return nullptr;
}
// Returns no object and leaves *phr as the caller set it, so only the null pointer tells the class
// factory of the failure.
CUnknown* WINAPI CreateNullOk(IUnknown*, HRESULT*) { return nullptr; }
// Reports failure and still returns an object, unless the allocation fails, so the caller holds
// something it has to dispose of despite the error.
CUnknown* WINAPI CreateRefused(IUnknown* pUnkOuter, HRESULT* phr) {
    *phr = E_ABORT;
    return new (std::nothrow) CTestObject(pUnkOuter, CLSID_TestRefused);
}
CUnknown* WINAPI CreateThrows(IUnknown*, HRESULT*) { throw std::bad_alloc(); }

volatile LONG g_cInitAttach = 0;
// Counts calls with a null or foreign CLSID. It is reported times 1000 on top of the attach count:
// one loading call with the right CLSID gives 1, one with a wrong CLSID gives 1001.
volatile LONG g_cInitBadClsid = 0;
void WINAPI InitFilter(BOOL bLoading, const CLSID* pClsid) {
    if (!pClsid || *pClsid != CLSID_TestFilter) InterlockedIncrement(&g_cInitBadClsid);
    if (bLoading) InterlockedIncrement(&g_cInitAttach);
}
}  // namespace

CFactoryTemplate g_Templates[] = {
    {kTestFilterName, &CLSID_TestFilter, CreateTestObject<CLSID_TestFilter>, InitFilter, &g_TestSetupFilter},
    {L"Velnor Test Page", &CLSID_TestPage, CreateTestObject<CLSID_TestPage>, nullptr, nullptr},
    {L"Velnor Test Fails", &CLSID_TestFails, CreateFails, nullptr, nullptr},
    {L"Velnor Test NullOk", &CLSID_TestNullOk, CreateNullOk, nullptr, nullptr},
    {L"Velnor Test Refused", &CLSID_TestRefused, CreateRefused, nullptr, nullptr},
    {L"Velnor Test Throws", &CLSID_TestThrows, CreateThrows, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DEFINE_COM_SERVER_EXPORTS

extern "C" {
// What the entry function recorded, for the tests.
LONG WINAPI TestServerInitAttachCount() { return g_cInitAttach + 1000 * g_cInitBadClsid; }
HINSTANCE WINAPI TestServerInstance() { return g_hInst; }
DWORD WINAPI TestServerPlatform() { return g_amPlatform; }
}
