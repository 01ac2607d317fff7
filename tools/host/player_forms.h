// The form of Velnor that stands between the player's source and renderer:
// the DirectShow filter itself, or the DMO inside the system's DMO Wrapper
// Filter (either way the graph sees one filter, and that filter answers for
// the meter's ISfPlugInProp and its property pages), or the Media
// Foundation transform in a Media Session.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <memory>

#include <velnor/velnor.h>

#include "host_options.h"
#include "player.h"

namespace velnor_host {

// The filter for the form, ready to add to a graph. REGDB_E_CLASSNOTREG
// when the form is not registered.
HRESULT CreateMeterFilter(MeterForm form, IBaseFilter** out);

// How the player names the form on its console.
const char* MeterFormName(MeterForm form);

// What the form's creation came to, reported: kExitOk with Velnor's parameter
// interface in *prop, kExitNotRegistered when the form could not be created.
int TakeCreatedVelnor(MeterForm form, HRESULT created, IUnknown* velnor, ISfPlugInProp** prop);

// Says what reaches Velnor, with `note` after it, once its input is set.
void SayMetered(ISfPlugInProp* prop, const char* note);

// The player that runs the form: a DirectShow graph or a Media Session.
std::unique_ptr<Player> MakePlayer(MeterForm form);

}  // namespace velnor_host
