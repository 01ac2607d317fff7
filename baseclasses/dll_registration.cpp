// The module-wide half of self-registration. Kept apart from the one-filter
// helpers so that a program which only uses IAMovieSetup does not need a
// template table.
#include <cwchar>

#include "factory_template.h"
#include "module_instance.h"
#include "registration.h"

namespace {
// "CLSID\{...}" as StringFromGUID2 writes the CLSID.
void ClsidKeyName(const CLSID& clsid, wchar_t (&name)[48]) {
    wchar_t guid[40] = {};
    StringFromGUID2(clsid, guid, 40);
    swprintf(name, 48, L"CLSID\\%ls", guid);
}

LONG SetStringValue(HKEY hKey, const wchar_t* pValueName, const wchar_t* pData) {
    const DWORD cb = static_cast<DWORD>((wcslen(pData) + 1) * sizeof(wchar_t));
    return RegSetValueExW(hKey, pValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pData), cb);
}

LONG RegisterClassKeys(const CFactoryTemplate& t, const wchar_t* pModulePath) {
    wchar_t keyName[48];
    ClsidKeyName(*t.m_ClsID, keyName);
    HKEY hClass = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &hClass, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetStringValue(hClass, nullptr, t.m_Name);
    HKEY hServer = nullptr;
    if (rc == ERROR_SUCCESS)
        rc = RegCreateKeyExW(hClass, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                             &hServer, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = SetStringValue(hServer, nullptr, pModulePath);
        if (rc == ERROR_SUCCESS) rc = SetStringValue(hServer, L"ThreadingModel", L"Both");
        RegCloseKey(hServer);
    }
    RegCloseKey(hClass);
    return rc;
}

LONG UnregisterClassKeys(const CFactoryTemplate& t) {
    wchar_t keyName[48];
    ClsidKeyName(*t.m_ClsID, keyName);
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

HRESULT MapperStep(BOOL bRegister) {
    const HRESULT hrInit = CoInitialize(nullptr);
    IFilterMapper2* pMapper2 = nullptr;
    IFilterMapper* pMapper = nullptr;
    HRESULT hr = CreateFilterMapper(&pMapper2, &pMapper);
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) {
        const AMOVIESETUP_FILTER* pSetup = g_Templates[i].m_pAMovieSetup_Filter;
        if (!pSetup) continue;
        hr = pMapper2 ? AMovieSetupRegisterFilter2(pSetup, pMapper2, bRegister)
                      : AMovieSetupRegisterFilter(pSetup, pMapper, bRegister);
    }
    if (pMapper2) pMapper2->Release();
    if (pMapper) pMapper->Release();
    CoFreeUnusedLibraries();
    // Balance only an initialisation that happened (not RPC_E_CHANGED_MODE).
    if (SUCCEEDED(hrInit)) CoUninitialize();
    return SUCCEEDED(hr) ? S_OK : hr;
}
}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
    // The path as the loader has it, in UTF-16: a copy through the ANSI code
    // page turns every character it cannot hold into '?', and COM would be
    // pointed at a file that does not exist.
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(g_hInst, path, MAX_PATH);
    if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
    // A full buffer means a cut path, as wrong as a mangled one.
    if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

    if (bRegister) {
        for (int i = 0; i < g_cTemplates; ++i) {
            const LONG rc = RegisterClassKeys(g_Templates[i], path);
            if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
        }
    }

    HRESULT hr = MapperStep(bRegister);

    // The COM keys go only once the mapper has let go of the filters, so a
    // failed unregistration leaves a server that can still be reached.
    if (!bRegister && SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; ++i) {
            const LONG rc = UnregisterClassKeys(g_Templates[i]);
            if (rc != ERROR_SUCCESS && SUCCEEDED(hr)) hr = HRESULT_FROM_WIN32(rc);
        }
    }
    return hr;
}
