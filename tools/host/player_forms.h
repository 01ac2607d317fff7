// The form of Velnor that stands between the player's source and renderer:
// the DirectShow filter itself, or the DMO inside the system's DMO Wrapper
// Filter. Either way the graph sees one filter, and that filter answers for
// the meter's ISfPlugInProp and its property pages.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "host_options.h"

namespace velnor_host {

// The filter for the form, ready to add to a graph. REGDB_E_CLASSNOTREG
// when the form is not registered.
HRESULT CreateMeterFilter(MeterForm form, IBaseFilter** out);

// How the player names the form on its console.
const char* MeterFormName(MeterForm form);

}  // namespace velnor_host
