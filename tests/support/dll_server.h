// An in-process server DLL of the build as a host meets it: its path next to
// the test program, regsvr32 on it in the tree's prefix, and the loaded
// DLL's own answer to DllCanUnloadNow; and a copy of it loaded on its own.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>
#include <vector>

namespace velnor_test {

// Full path of a file next to the test program (the build's bin folder).
inline std::wstring BinPath(const wchar_t* pFileName) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    return dir + pFileName;
}

// Runs a command line to its end and gives its exit code, ~0u if it did not
// start or finish within timeoutMs.
inline DWORD RunProcess(const std::wstring& cmd, DWORD timeoutMs = 60000) {
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// "regsvr32.exe /s [/u] <dll>" and its exit code, ~0u if it did not start or
// finish within a minute. From a 32-bit program the WoW64 prefix starts the
// 32-bit regsvr32, so each architecture registers its own DLL.
inline DWORD RunRegsvr32(const std::wstring& dll, bool unregister = false) {
    std::wstring cmd = L"regsvr32.exe /s ";
    if (unregister) cmd += L"/u ";
    return RunProcess(cmd + L"\"" + dll + L"\"");
}

// DllCanUnloadNow of the DLL already loaded from this path (by COM, from the
// registered path): E_UNEXPECTED when it is not loaded, since a fresh load
// would answer S_OK trivially.
inline HRESULT LoadedDllCanUnloadNow(const std::wstring& path) {
    if (!GetModuleHandleW(path.c_str())) return E_UNEXPECTED;
    HMODULE h = LoadLibraryW(path.c_str());
    if (!h) return E_FAIL;
    auto* pCanUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    const HRESULT hr = pCanUnload ? pCanUnload() : E_FAIL;
    FreeLibrary(h);
    return hr;
}

// A copy of a server DLL of the build under a name of its own, loaded and
// asked for its class objects as a host asks a server it has found: a module
// whose object counts only the caller's objects touch, so its DllCanUnloadNow
// answers for them alone. It is unloaded and deleted only when it says it
// can be; a module something else still holds an object of stays loaded.
class ServerCopy {
public:
    ServerCopy(const wchar_t* pBuilt, const std::wstring& copyName) : m_path(BinPath(copyName.c_str())) {
        if (!CopyFileW(BinPath(pBuilt).c_str(), m_path.c_str(), FALSE)) return;
        m_module = LoadLibraryW(m_path.c_str());
        if (!m_module) return;
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        m_canUnloadNow =
            reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
    }
    ~ServerCopy() {
        if (!m_module || CanUnloadNow() != S_OK) return;
        FreeLibrary(m_module);
        DeleteFileW(m_path.c_str());
    }
    ServerCopy(const ServerCopy&) = delete;
    ServerCopy& operator=(const ServerCopy&) = delete;

    bool Loaded() const { return m_getClassObject && m_canUnloadNow; }
    HRESULT CanUnloadNow() const { return m_canUnloadNow ? m_canUnloadNow() : E_UNEXPECTED; }
    HRESULT Create(REFCLSID clsid, REFIID riid, void** ppv) const {
        *ppv = nullptr;
        if (!m_getClassObject) return E_UNEXPECTED;
        IClassFactory* factory = nullptr;
        HRESULT hr = m_getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(nullptr, riid, ppv);
        factory->Release();
        return hr;
    }

private:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
    std::wstring m_path;
    HMODULE m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    CanUnloadNowFn m_canUnloadNow = nullptr;
};

}  // namespace velnor_test
