/*
 * Adds one filter's setup record to the DirectShow filter mapper or takes it out. The overload
 * without a mapper argument brings up COM, gets a mapper and passes the record to the routine for
 * the interface it received. Both routines erase the old entry before writing; IFilterMapper2 then
 * takes the record in one call, IFilterMapper piece by piece.
 */
#include "registration.h"

#include <uuids.h>

namespace {
// A filter that is not (or no longer) in the mapper's records is as
// unregistered as one can be.
HRESULT NotFoundIsSuccess(HRESULT hr) {
    // Win32 code 2 arrives as 0x80070002 and becomes S_OK; other results, S_FALSE included, pass
    // unchanged.
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
}
}  // namespace

HRESULT CreateFilterMapper(IFilterMapper2** ppMapper2, IFilterMapper** ppMapper) {
    if (!ppMapper2 || !ppMapper) return E_POINTER;
    *ppMapper2 = nullptr;
    *ppMapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(ppMapper2));
    // The second out pointer stays null here, and the caller picks the interface by testing which
    // one is set.
    if (SUCCEEDED(hr)) return hr;
    *ppMapper2 = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                          reinterpret_cast<void**>(ppMapper));
    if (FAILED(hr)) *ppMapper = nullptr;
    return hr;
}

HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* pSetup, IFilterMapper2* pMapper, BOOL bRegister) {
    if (!pSetup) return S_FALSE;
    if (!pMapper) return E_POINTER;
    // No category and no instance name: the mapper's default category of
    // DirectShow filters, keyed by the CLSID.
    HRESULT hr = NotFoundIsSuccess(pMapper->UnregisterFilter(nullptr, nullptr, *pSetup->clsID));
    // An unregister request ends here; a failed removal also ends a registration before anything
    // is written.
    if (FAILED(hr) || !bRegister) return hr;

    REGFILTER2 rf2 = {};
    // Version 1 selects the REGFILTERPINS form of the structure's union, the one that cPins and
    // rgPins belong to.
    rf2.dwVersion = 1;
    rf2.dwMerit = pSetup->dwMerit;
    rf2.cPins = pSetup->nPins;
    rf2.rgPins = pSetup->lpPin;
    return NotFoundIsSuccess(
        pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr, nullptr, nullptr, &rf2));
}

HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* pSetup, IFilterMapper* pMapper, BOOL bRegister) {
    if (!pSetup) return S_FALSE;
    if (!pMapper) return E_POINTER;
    HRESULT hr = NotFoundIsSuccess(pMapper->UnregisterFilter(*pSetup->clsID));
    if (FAILED(hr) || !bRegister) return hr;

    hr = pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, pSetup->dwMerit);
    // Types are tied to their pin by CLSID and pin name, so the pin goes in first. Two pins with
    // one and three types make two RegisterPin and four RegisterPinType calls; the first failure
    // ends both loops.
    for (UINT p = 0; SUCCEEDED(hr) && p < pSetup->nPins; ++p) {
        const AMOVIESETUP_PIN& pin = pSetup->lpPin[p];
        hr = pMapper->RegisterPin(*pSetup->clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                  pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL,
                                  pin.strConnectsToPin);
        for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
            const AMOVIESETUP_MEDIATYPE& mt = pin.lpMediaType[t];
            hr = pMapper->RegisterPinType(*pSetup->clsID, pin.strName,
                                          mt.clsMajorType ? *mt.clsMajorType : GUID_NULL,
                                          mt.clsMinorType ? *mt.clsMinorType : GUID_NULL);
        }
    }
    return NotFoundIsSuccess(hr);
}

HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister) {
    if (!pSetup) return S_FALSE;
    // Balance only an initialisation that happened: a thread already in the
    // multithreaded apartment gets RPC_E_CHANGED_MODE and keeps its own.
    const HRESULT hrInit = CoInitialize(nullptr);
    IFilterMapper2* pMapper2 = nullptr;
    IFilterMapper* pMapper = nullptr;
    HRESULT hr = CreateFilterMapper(&pMapper2, &pMapper);
    if (SUCCEEDED(hr)) {
        hr = pMapper2 ? AMovieSetupRegisterFilter2(pSetup, pMapper2, bRegister)
                      : AMovieSetupRegisterFilter(pSetup, pMapper, bRegister);
    }
    // The mapper has to be released while COM is still initialised on this thread.
    if (pMapper2) pMapper2->Release();
    if (pMapper) pMapper->Release();
    // S_FALSE, meaning COM was already initialised here, counts as success too and needs its
    // matching CoUninitialize.
    if (SUCCEEDED(hrInit)) CoUninitialize();
    return hr;
}
