// Velnor as a host gets it: velnor.dll next to the test program, registered
// with regsvr32 in the tree's prefix, created by CLSID; and the DLL's own
// answer to DllCanUnloadNow once the test has let go of everything.
#pragma once

#include <windows.h>

#include <doctest.h>

#include <string>
#include <vector>

#include <velnor/velnor.h>

namespace velnor_test {

inline std::wstring VelnorDllPath() {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    return dir + L"velnor.dll";
}

// "regsvr32.exe /s <dll>": from a 32-bit program the WoW64 prefix starts the
// 32-bit regsvr32, so each architecture registers its own DLL.
inline DWORD RunRegsvr32(const std::wstring& dll) {
    std::wstring cmd = L"regsvr32.exe /s \"" + dll + L"\"";
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// Registers once per test program; registering again would change nothing.
inline void EnsureVelnorRegistered() {
    static bool registered = false;
    if (registered) return;
    REQUIRE(RunRegsvr32(VelnorDllPath()) == 0);
    registered = true;
}

// CoCreateInstance of the registered class, in process.
inline HRESULT CreateVelnor(REFIID iid, void** ppv) {
    EnsureVelnorRegistered();
    return CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, iid, ppv);
}

// The loaded DLL's DllCanUnloadNow. The DLL must already be loaded (by COM,
// from the registered path): a fresh load would answer S_OK trivially.
inline HRESULT VelnorCanUnloadNow() {
    const std::wstring path = VelnorDllPath();
    if (!GetModuleHandleW(path.c_str())) return E_UNEXPECTED;
    HMODULE h = LoadLibraryW(path.c_str());
    if (!h) return E_FAIL;
    auto* pCanUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    const HRESULT hr = pCanUnload ? pCanUnload() : E_FAIL;
    FreeLibrary(h);
    return hr;
}

// The class object as COM hands it out for the registered class.
inline HRESULT GetVelnorClassFactory(IClassFactory** ppCF) {
    EnsureVelnorRegistered();
    return CoGetClassObject(CLSID_Velnor, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                            reinterpret_cast<void**>(ppCF));
}

}  // namespace velnor_test
