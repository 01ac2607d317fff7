// A filter's registration data: the record that self-registration and the
// filter's own IAMovieSetup hand to the filter mapper.
#pragma once

#include <windows.h>
#include <strmif.h>

// Pins and media types are the mapper's own records, so they go to
// IFilterMapper2::RegisterFilter without conversion. Note that the pin name
// is a non-const LPWSTR in the system header: keep names in writable arrays.
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

typedef AMOVIESETUP_MEDIATYPE* PAMOVIESETUP_MEDIATYPE;
typedef AMOVIESETUP_PIN* PAMOVIESETUP_PIN;
typedef AMOVIESETUP_FILTER* PAMOVIESETUP_FILTER;
