// Helpers for tests of a COM server DLL of the module: loading it by path,
// running regsvr32 on it (from the shared test support), an outer object
// for aggregation, and reading what registration left in the registry and
// in the filter mapper's category.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "dll_server.h"

namespace server_checks {

// BinPath (a file next to the test program) and RunRegsvr32 (exit code of
// "regsvr32.exe /s [/u] <path>", or ~0u).
using velnor_test::BinPath;
using velnor_test::RunRegsvr32;

std::wstring GuidString(const GUID& guid);

// The server's exports, taken by name.
struct ServerDll {
    HMODULE hModule = nullptr;
    HRESULT(STDAPICALLTYPE* pGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* pCanUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* pRegisterServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* pUnregisterServer)() = nullptr;
};
// Loads the DLL and resolves the four exports; hModule stays null on failure.
ServerDll LoadServer(const std::wstring& path);

// Reads a REG_SZ value; false when the key or value is missing or not a string.
bool ReadRegString(HKEY hRoot, const std::wstring& key, const wchar_t* pValue, std::wstring* pOut);
bool KeyExists(HKEY hRoot, const std::wstring& key);

// An outer object for aggregation that answers no interface and counts its
// own references.
struct COuter : public IUnknown {
    LONG cRef = 1;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --cRef; }
};

// The mapper's version-2 record of a filter as the category stores it.
struct RegisteredType {
    GUID major;
    GUID minor;
};
struct RegisteredPin {
    DWORD flags = 0;
    std::vector<RegisteredType> types;
};
struct RegisteredFilter {
    std::wstring friendlyName;
    DWORD merit = 0;
    std::vector<RegisteredPin> pins;
    bool filterDataValid = false;
};
// Every entry of the DirectShow filter category whose CLSID is clsid
// (COM must be initialised).
std::vector<RegisteredFilter> FindInFilterCategory(const GUID& clsid);
// Parses a FilterData blob; false on a malformed one.
bool ParseFilterData(const BYTE* pData, size_t cb, RegisteredFilter* pOut);

}  // namespace server_checks
