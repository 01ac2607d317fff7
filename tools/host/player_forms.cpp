/*
 * Creates the chosen form of Velnor, reports how that went, and picks the player that runs it. For
 * a graph, the HRESULT of CreateMeterFilter is handed on to TakeCreatedVelnor, which turns it into
 * an exit code and a console message and fetches the parameter interface. SayMetered reads the
 * input format through that interface, so it has something to say only once the input is
 * connected.
 */
#include "player_forms.h"

#include <dmodshow.h>
#include <dmoreg.h>

#include <velnor/velnor.h>

#include "console.h"
#include "graph_player.h"
#include "mft_session.h"
#include "win_owners.h"

namespace velnor_host {

namespace {

// The wrapper creates the DMO aggregated in Init, so what the DMO serves
// (ISfPlugInProp, ISpecifyPropertyPages) is reached through the wrapper.
HRESULT CreateWrappedDmo(IBaseFilter** out) {
    ComPtr<IBaseFilter> wrapper;
    HRESULT hr =
        CoCreateInstance(CLSID_DMOWrapperFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, wrapper.PutVoid());
    ComPtr<IDMOWrapperFilter> init;
    if (SUCCEEDED(hr)) hr = wrapper->QueryInterface(IID_IDMOWrapperFilter, init.PutVoid());
    if (SUCCEEDED(hr)) hr = init->Init(CLSID_VelnorDmo, DMOCATEGORY_AUDIO_EFFECT);
    // The caller's pointer is written only past this check, so a failure leaves it null as
    // CreateMeterFilter set it. The AddRef below gives the caller a reference of its own, which
    // outlasts the local wrapper.
    if (FAILED(hr)) return hr;
    *out = wrapper.Get();
    (*out)->AddRef();
    return S_OK;
}

}  // namespace

HRESULT CreateMeterFilter(MeterForm form, IBaseFilter** out) {
    *out = nullptr;
    // Only Dmo is told apart here; Mft would get the DirectShow filter too, but MakePlayer gives
    // that form an MftPlayer.
    if (form == MeterForm::Dmo) return CreateWrappedDmo(out);
    return CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(out));
}

const char* MeterFormName(MeterForm form) {
    switch (form) {
    case MeterForm::Dmo:
        return "the Velnor DMO in the DMO Wrapper Filter";
    case MeterForm::Mft:
        return "the Velnor transform in a Media Foundation session";
    default:
        return "the Velnor DirectShow filter";
    }
}

// An unregistered class is the most likely problem, and the message for it
// should not depend on anything else.
int TakeCreatedVelnor(MeterForm form, HRESULT created, IUnknown* velnor, ISfPlugInProp** prop) {
    // An in-process DLL must match the bitness of the process that loads it, so the host's pointer
    // size says which build to name: 8 bytes means 64-bit.
    const char* bitness = sizeof(void*) == 8 ? "64-bit" : "32-bit";
    if (created == REGDB_E_CLASSNOTREG) {
        Fail("Velnor is not registered: run regsvr32 velnor.dll (the %s DLL for this %s host, from an "
             "administrator prompt), then try again",
             bitness, bitness);
        return kExitNotRegistered;
    }
    if (FAILED(created)) {
        Fail("%s could not be created (%s): is the registered velnor.dll still there, and is it the %s build?",
             MeterFormName(form), HrText(created).c_str(), bitness);
        return kExitNotRegistered;
    }
    // Reached only after a successful creation, since velnor may be null when creation failed.
    const HRESULT hr = velnor->QueryInterface(IID_ISfPlugInProp, reinterpret_cast<void**>(prop));
    if (FAILED(hr)) {
        Fail("the registered Velnor does not offer its parameter interface (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    return kExitOk;
}

void SayMetered(ISfPlugInProp* prop, const char* note) {
    WAVEFORMATEX metered = {};
    if (SUCCEEDED(prop->GetInputFormat(&metered)))
        Say("Velnor meters: %u-bit %s%s\n", unsigned(metered.wBitsPerSample),
            metered.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "float" : "PCM", note);
}

std::unique_ptr<Player> MakePlayer(MeterForm form) {
    if (form == MeterForm::Mft) return std::unique_ptr<Player>(new MftPlayer());
    return std::unique_ptr<Player>(new GraphPlayer());
}

}  // namespace velnor_host
