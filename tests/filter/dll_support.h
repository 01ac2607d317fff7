// Velnor as a host gets it: velnor.dll next to the test program, registered
// with regsvr32 in the tree's prefix, created by CLSID; and the DLL's own
// answer to DllCanUnloadNow once the test has let go of everything.
#pragma once

#include <windows.h>

#include <doctest.h>

#include <string>

#include <velnor/velnor.h>

#include "dll_server.h"

namespace velnor_test {

inline std::wstring VelnorDllPath() { return BinPath(L"velnor.dll"); }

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

// The loaded DLL's DllCanUnloadNow (the DLL must already be loaded by COM).
inline HRESULT VelnorCanUnloadNow() { return LoadedDllCanUnloadNow(VelnorDllPath()); }

// The class object as COM hands it out for the registered class.
inline HRESULT GetVelnorClassFactory(IClassFactory** ppCF) {
    EnsureVelnorRegistered();
    return CoGetClassObject(CLSID_Velnor, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                            reinterpret_cast<void**>(ppCF));
}

}  // namespace velnor_test
