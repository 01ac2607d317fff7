// An in-process server DLL of the build as a host meets it: its path next to
// the test program, regsvr32 on it in the tree's prefix, and the loaded
// DLL's own answer to DllCanUnloadNow.
#pragma once

#include <windows.h>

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

}  // namespace velnor_test
