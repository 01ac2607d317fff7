#include "player_forms.h"

#include <dmodshow.h>
#include <dmoreg.h>

#include <velnor/velnor.h>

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
    if (FAILED(hr)) return hr;
    *out = wrapper.Get();
    (*out)->AddRef();
    return S_OK;
}

}  // namespace

HRESULT CreateMeterFilter(MeterForm form, IBaseFilter** out) {
    *out = nullptr;
    if (form == MeterForm::Dmo) return CreateWrappedDmo(out);
    return CoCreateInstance(CLSID_Velnor, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(out));
}

const char* MeterFormName(MeterForm form) {
    return form == MeterForm::Dmo ? "the Velnor DMO in the DMO Wrapper Filter" : "the Velnor DirectShow filter";
}

}  // namespace velnor_host
