// The DMO headers as C++ needs them: mingw-w64's dmort.h declares the Mo*
// helpers without C linkage, so it is included inside extern "C" before
// dmo.h pulls it in; the DMO_E_* codes are unsigned literals there and are
// cast to HRESULT once here.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <mediaobj.h>
extern "C" {
#include <dmort.h>
}
#include <dmo.h>
#include <uuids.h>

inline constexpr HRESULT kDmoInvalidStreamIndex = static_cast<HRESULT>(DMO_E_INVALIDSTREAMINDEX);
inline constexpr HRESULT kDmoTypeNotSet = static_cast<HRESULT>(DMO_E_TYPE_NOT_SET);
inline constexpr HRESULT kDmoNotAccepting = static_cast<HRESULT>(DMO_E_NOTACCEPTING);
inline constexpr HRESULT kDmoTypeNotAccepted = static_cast<HRESULT>(DMO_E_TYPE_NOT_ACCEPTED);
inline constexpr HRESULT kDmoNoMoreItems = static_cast<HRESULT>(DMO_E_NO_MORE_ITEMS);
