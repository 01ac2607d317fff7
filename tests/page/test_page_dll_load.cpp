// velnor.dll loaded as a host loads it, with comctl32's InitCommonControlsEx
// patched in this process to count its callers: the DLL may not call it from
// its entry function, which runs under the loader lock, only when it makes a
// window. No registration is needed: the class object comes from the export.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstring>
#include <string>

#include <velnor/velnor.h>

#include "page_test_support.h"
#include "resource.h"

namespace {
// Overwrites the start of a function with a jump to another; the original
// bytes are kept so the real function can still be called.
class CodePatch {
public:
    bool Install(void* pTarget, void* pHook) {
        m_pTarget = static_cast<unsigned char*>(pTarget);
#ifdef _WIN64
        const unsigned char jump[] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0};  // mov rax, imm64; jmp rax
        std::memcpy(m_jump, jump, sizeof jump);
        std::memcpy(m_jump + 2, &pHook, sizeof pHook);
#else
        const unsigned char jump[] = {0xB8, 0, 0, 0, 0, 0xFF, 0xE0};  // mov eax, imm32; jmp eax
        std::memcpy(m_jump, jump, sizeof jump);
        std::memcpy(m_jump + 1, &pHook, sizeof pHook);
#endif
        m_size = sizeof jump;
        std::memcpy(m_saved, m_pTarget, m_size);
        return Write(m_jump);
    }
    bool Remove() { return Write(m_saved); }
    bool Reinstall() { return Write(m_jump); }

private:
    bool Write(const unsigned char* pCode) {
        DWORD old = 0;
        if (!VirtualProtect(m_pTarget, m_size, PAGE_EXECUTE_READWRITE, &old)) return false;
        std::memcpy(m_pTarget, pCode, m_size);
        VirtualProtect(m_pTarget, m_size, old, &old);
        FlushInstructionCache(GetCurrentProcess(), m_pTarget, m_size);
        return true;
    }
    unsigned char* m_pTarget = nullptr;
    unsigned char m_jump[16] = {};
    unsigned char m_saved[16] = {};
    size_t m_size = 0;
};

using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
CodePatch g_patch;
InitFn g_pReal = nullptr;
volatile LONG g_calls = 0;
DWORD g_classesAsked = 0;
HWND g_watchedParent = nullptr;  // whose children the first call looks at
int g_childrenAtFirstCall = -1;

BOOL WINAPI CountingInitCommonControlsEx(const INITCOMMONCONTROLSEX* pIcc) {
    if (InterlockedIncrement(&g_calls) == 1 && g_watchedParent)
        g_childrenAtFirstCall = GetWindow(g_watchedParent, GW_CHILD) != nullptr;
    if (pIcc) g_classesAsked |= pIcc->dwICC;
    // One thread calls it here; the real function runs with its own code back.
    g_patch.Remove();
    const BOOL ok = g_pReal(pIcc);
    g_patch.Reinstall();
    return ok;
}

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

struct LoadedDll {
    HMODULE hDll = nullptr;
    LONG callsDuringLoad = -1;
    LoadedDll() {
        HMODULE hComctl = LoadLibraryW(L"comctl32.dll");
        REQUIRE(hComctl != nullptr);
        g_pReal = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(hComctl, "InitCommonControlsEx")));
        REQUIRE((g_pReal != nullptr));
        REQUIRE(g_patch.Install(reinterpret_cast<void*>(g_pReal), reinterpret_cast<void*>(&CountingInitCommonControlsEx)));
        REQUIRE(GetModuleHandleW(L"velnor.dll") == nullptr);
        hDll = LoadLibraryW(BinPath(L"velnor.dll").c_str());
        REQUIRE(hDll != nullptr);
        callsDuringLoad = g_calls;
    }
};
LoadedDll& Dll() {
    static LoadedDll dll;
    return dll;
}

IPropertyPage* CreatePage() {
    auto pfn = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(Dll().hDll, "DllGetClassObject")));
    REQUIRE((pfn != nullptr));
    IClassFactory* pFactory = nullptr;
    REQUIRE(pfn(CLSID_VelnorPropertyPage, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)) == S_OK);
    IPropertyPage* pPage = nullptr;
    const HRESULT hr = pFactory->CreateInstance(nullptr, IID_IPropertyPage, reinterpret_cast<void**>(&pPage));
    pFactory->Release();
    REQUIRE(hr == S_OK);
    return pPage;
}
}  // namespace

TEST_CASE("loading velnor.dll and creating the page make no common-controls call; measuring the page does") {
    CoInitialize(nullptr);
    CHECK(Dll().callsDuringLoad == 0);
    g_calls = 0;
    g_classesAsked = 0;
    IPropertyPage* pPage = CreatePage();
    CHECK(g_calls == 0);
    PROPPAGEINFO info = {};
    REQUIRE(pPage->GetPageInfo(&info) == S_OK);
    CHECK(g_calls >= 1);
    CHECK((g_classesAsked & ICC_BAR_CLASSES) == ICC_BAR_CLASSES);
    // Measured from the dialog, so its trackbar could be made.
    CHECK(!(info.size.cx == 300 && info.size.cy == 150));
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszHelpFile);
    CHECK(pPage->Release() == 0);
    CoUninitialize();
}

TEST_CASE("activating the page asks for the trackbar class before its dialog is made") {
    CoInitialize(nullptr);
    (void)Dll();
    IPropertyPage* pPage = CreatePage();
    FakeProp prop;
    FakeSite site;
    IUnknown* pObj = &prop;
    REQUIRE(pPage->SetPageSite(&site) == S_OK);
    REQUIRE(pPage->SetObjects(1, &pObj) == S_OK);
    g_calls = 0;
    g_classesAsked = 0;
    HWND host = CreateHostWindow();
    g_watchedParent = host;
    RECT rc = {0, 0, 400, 240};
    REQUIRE(pPage->Activate(host, &rc, FALSE) == S_OK);
    g_watchedParent = nullptr;
    CHECK(g_calls >= 1);
    CHECK(g_childrenAtFirstCall == 0);
    CHECK((g_classesAsked & ICC_BAR_CLASSES) == ICC_BAR_CLASSES);
    HWND page = GetWindow(host, GW_CHILD);
    REQUIRE(page != nullptr);
    CHECK(GetDlgItem(page, IDC_ADJUST_SLIDER) != nullptr);
    CHECK(pPage->Deactivate() == S_OK);
    CHECK(pPage->Release() == 0);
    DestroyWindow(host);
    CoUninitialize();
}
