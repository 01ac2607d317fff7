// CAudioTransform, the parameter half: ISfPlugInProp (except GetLevels, which
// belongs to the engine) and the change notices.
#include "audio_transform.h"

#include <vfwmsgs.h>

#include <cmath>
#include <cstring>

#include "adjust_range.h"
#include "critical_section.h"

namespace {

// The 18 bytes of WAVEFORMATEX from wFormatTag through cbSize.
constexpr size_t kWaveFormatBytes = 18;
static_assert(sizeof(WAVEFORMATEX) == kWaveFormatBytes, "WAVEFORMATEX is packed to 18 bytes");

}  // namespace

STDMETHODIMP CAudioTransform::GetParams(MeterParams* pParams) {
    if (!pParams) {
        return E_POINTER;
    }
    CAutoLock lock(&m_lock);
    *pParams = m_params;
    return S_OK;
}

STDMETHODIMP CAudioTransform::SetParams(const MeterParams* pParams) {
    if (!pParams) {
        return E_POINTER;
    }
    const MeterParams in = *pParams;
    // NaN has no place on the scale and would make every level NaN; it is
    // refused and nothing changes. Infinities clamp like any other value.
    if (std::isnan(in.adjust)) {
        return E_INVALIDARG;
    }
    CAutoLock lock(&m_lock);
    m_params = in;
    m_bParamsChanged = 1;
    m_bDirty = 1;
    m_params.adjust = ClampAdjust(m_params.adjust);
    WakeWatchersLocked();
    return S_OK;
}

STDMETHODIMP CAudioTransform::GetInputFormat(WAVEFORMATEX* pFormat) {
    if (!pFormat) {
        return E_POINTER;
    }
    CAutoLock lock(&m_lock);
    if (!m_pFormat) {
        return VFW_E_NOT_CONNECTED;
    }
    std::memcpy(pFormat, m_pFormat, kWaveFormatBytes);
    return S_OK;
}

STDMETHODIMP CAudioTransform::SetNotifyWindow(HWND hwnd, int id) {
    CAutoLock lock(&m_lock);
    NotifyWindowEntry* chosen = nullptr;
    NotifyWindowEntry* free = nullptr;
    for (NotifyWindowEntry& entry : m_notify) {
        if (entry.hwnd == hwnd) {
            chosen = &entry;
            break;
        }
        if (!entry.hwnd) {
            free = &entry;  // the last free entry wins: entry 1 is taken first
        }
    }
    if (!chosen) {
        chosen = free;
    }
    if (!chosen) {
        return id != 0 ? E_OUTOFMEMORY : S_OK;
    }
    chosen->id = id;
    chosen->hwnd = id != 0 ? hwnd : nullptr;
    return S_OK;
}

STDMETHODIMP CAudioTransform::GetAdjust(double* pAdjustDb) {
    if (!pAdjustDb) {
        return E_POINTER;
    }
    *pAdjustDb = ReadAdjust();
    return S_OK;
}

double CAudioTransform::ReadAdjust() {
    CAutoLock lock(&m_lock);
    return m_params.adjust;
}

STDMETHODIMP CAudioTransform::SetAdjust(double adjustDb) {
    if (std::isnan(adjustDb)) {
        return E_INVALIDARG;  // as SetParams: refused, nothing changes
    }
    const double value = ClampAdjust(adjustDb);
    CAutoLock lock(&m_lock);
    if (value != m_params.adjust) {
        m_params.adjust = value;
        m_bParamsChanged = 1;
        m_bDirty = 1;
        WakeWatchersLocked();
    }
    return S_OK;
}

HRESULT CAudioTransform::NotifyWindows(int code) {
    const WPARAM high = WPARAM(unsigned(code) & 0xFFFFu) << 16;
    CAutoLock lock(&m_lock);
    for (NotifyWindowEntry& entry : m_notify) {
        if (!entry.hwnd) {
            continue;
        }
        if (IsWindow(entry.hwnd)) {
            // Posted, never sent: no thread waits for the receiver's.
            PostMessageA(entry.hwnd, WM_COMMAND, high | (unsigned(entry.id) & 0xFFFFu), 0);
        } else {
            entry.hwnd = nullptr;
            entry.id = 0;
        }
    }
    return S_OK;
}
