// CAudioTransform, the persisted state: the 28-byte stream record, the
// per-user default in the registry and the preset table.
#include "audio_transform.h"

#include <rpc.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "adjust_range.h"
#include "critical_section.h"
#include "stream_record.h"

namespace {

struct PresetEntry {
    char name[64];
    MeterParams params;
};

const PresetEntry kPresets[] = {
    {"(Default)", {0.0}},
};
constexpr LONG kPresetCount = LONG(sizeof kPresets / sizeof kPresets[0]);

const char kDefaultValueName[] = "(Default)";

RecordGuid ToRecordGuid(const GUID& g) {
    RecordGuid r;
    r.data1 = g.Data1;
    r.data2 = g.Data2;
    r.data3 = g.Data3;
    std::memcpy(r.data4, g.Data4, sizeof r.data4);
    return r;
}

// "Software\DirectShow\Presets\{iid}" with the IID in lowercase as the RPC
// run time writes it.
bool UserDefaultKeyPath(char (&path)[MAX_PATH]) {
    RPC_CSTR text = nullptr;
    UUID iid = IID_ISfPlugInProp;
    if (UuidToStringA(&iid, &text) != RPC_S_OK || !text) {
        return false;
    }
    const int n = std::snprintf(path, sizeof path, "Software\\DirectShow\\Presets\\{%s}",
                                reinterpret_cast<const char*>(text));
    RpcStringFreeA(&text);
    return n > 0 && n < int(sizeof path);
}

HKEY OpenUserDefaultKey() {
    char path[MAX_PATH];
    if (!UserDefaultKeyPath(path)) {
        return nullptr;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

// Reads exactly `size` bytes; a short read leaves the record undefined, so it
// counts as a failure like a wrong header.
HRESULT ReadExactly(IStream* pStream, void* buffer, ULONG size) {
    ULONG got = 0;
    const HRESULT hr = pStream->Read(buffer, size, &got);
    if (FAILED(hr)) {
        return hr;
    }
    return got == size ? S_OK : E_FAIL;
}

// A write that reports fewer bytes than asked has truncated the record;
// report it rather than a success.
HRESULT WriteExactly(IStream* pStream, const void* buffer, ULONG size) {
    ULONG put = 0;
    const HRESULT hr = pStream->Write(buffer, size, &put);
    if (FAILED(hr)) {
        return hr;
    }
    return put == size ? hr : STG_E_MEDIUMFULL;
}

}  // namespace

HRESULT CAudioTransform::LoadUserDefault() {
    HKEY key = OpenUserDefaultKey();
    if (!key) {
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, kDefaultValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == kParamsImageSize) {
        BYTE image[kParamsImageSize];
        size = sizeof image;
        if (RegQueryValueExA(key, kDefaultValueName, nullptr, &type, image, &size) == ERROR_SUCCESS &&
            type == REG_BINARY && size == kParamsImageSize) {
            const double adjust = DecodeParamsImage(image);
            // A NaN or infinite value is no adjustment at all and counts as
            // missing. Any other value is clamped like one from a setter or a
            // stream: the registry is as open to other writers as a stream,
            // and an unclamped 6000 dB would scale every level by 10^300.
            if (std::isfinite(adjust)) {
                CAutoLock lock(&m_lock);
                m_params.adjust = ClampAdjust(adjust);
                hr = S_OK;
            }
        }
    }
    RegCloseKey(key);
    return hr;
}

void CAudioTransform::SaveUserDefault() {
    HKEY key = OpenUserDefaultKey();
    if (!key) {
        return;
    }
    const double adjust = ReadAdjust();
    BYTE image[kParamsImageSize];
    EncodeParamsImage(adjust, image);
    RegSetValueExA(key, kDefaultValueName, 0, REG_BINARY, image, sizeof image);
    RegCloseKey(key);
}

HRESULT CAudioTransform::LoadFromStream(IStream* pStream) {
    if (!pStream) {
        return E_POINTER;
    }
    uint8_t header[kStreamHeaderSize];
    HRESULT hr = ReadExactly(pStream, header, sizeof header);
    if (FAILED(hr)) {
        return hr;
    }
    if (!StreamHeaderMatches(header, ToRecordGuid(IID_ISfPlugInProp))) {
        return E_FAIL;  // the stream is not moved back
    }
    uint8_t image[kParamsImageSize];
    hr = ReadExactly(pStream, image, sizeof image);
    if (FAILED(hr)) {
        return hr;
    }
    MeterParams params;
    params.adjust = DecodeParamsImage(image);
    hr = SetParams(&params);  // clamps; refuses NaN with nothing changed
    if (FAILED(hr)) {
        return hr;
    }
    return NotifyWindows(VELNOR_NOTIFY_LOADED);
}

HRESULT CAudioTransform::SaveToStream(IStream* pStream, BOOL fClearDirty) {
    if (!pStream) {
        return E_POINTER;
    }
    uint8_t header[kStreamHeaderSize];
    EncodeStreamHeader(ToRecordGuid(IID_ISfPlugInProp), header);
    HRESULT hr = WriteExactly(pStream, header, sizeof header);
    if (FAILED(hr)) {
        return hr;
    }
    const double adjust = ReadAdjust();
    uint8_t image[kParamsImageSize];
    EncodeParamsImage(adjust, image);
    hr = WriteExactly(pStream, image, sizeof image);
    if (FAILED(hr)) {
        return hr;
    }
    if (fClearDirty) {
        CAutoLock lock(&m_lock);
        m_bDirty = 0;
    }
    return hr;
}

HRESULT CAudioTransform::IsDirtyState() {
    CAutoLock lock(&m_lock);
    return m_bDirty ? S_OK : S_FALSE;
}

LONG CAudioTransform::PresetCount() {
    return kPresetCount;
}

HRESULT CAudioTransform::CopyPresetName(LONG index, WCHAR* pName, LONG cchName) {
    if (index < 0 || index >= kPresetCount) {
        return E_INVALIDARG;
    }
    if (!pName) {
        return E_POINTER;
    }
    const char* name = kPresets[index].name;
    // Measured first, so a short buffer is never written past cchName and is
    // left holding an empty string rather than a cut name.
    const int needed = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (needed <= 0 || cchName < needed) {
        if (cchName >= 1) {
            pName[0] = L'\0';
        }
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, pName, cchName) == 0) {
        pName[0] = L'\0';
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}

HRESULT CAudioTransform::ApplyPresetAt(LONG index) {
    if (index < 0 || index >= kPresetCount) {
        return E_INVALIDARG;
    }
    return SetParams(&kPresets[index].params);  // no notice is posted
}
