// What the DMO's tests hand it: media buffers of their own, DMO media types
// around a format block (FmtChunk's), and the DMO created from the registered DLL.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <doctest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <velnor/velnor.h>

#include "dll_support.h"
#include "dmo_headers.h"
#include "wav_writer.h"

namespace velnor_test {

// An IMediaBuffer over a vector, counting its references.
class VectorBuffer : public IMediaBuffer {
public:
    explicit VectorBuffer(DWORD maxLength) : bytes(maxLength) {}
    VectorBuffer(const std::vector<uint8_t>& data) : bytes(data), length(DWORD(data.size())) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMediaBuffer) {
            *ppv = static_cast<IMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs)); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&refs)); }
    STDMETHODIMP SetLength(DWORD n) override {
        if (n > bytes.size()) return E_INVALIDARG;
        length = n;
        return S_OK;
    }
    STDMETHODIMP GetMaxLength(DWORD* p) override {
        *p = DWORD(bytes.size());
        return S_OK;
    }
    STDMETHODIMP GetBufferAndLength(BYTE** pp, DWORD* pn) override {
        if (pp) *pp = bytes.data();
        if (pn) *pn = length;
        return S_OK;
    }
    std::vector<uint8_t> Data() const { return {bytes.begin(), bytes.begin() + length}; }
    std::vector<uint8_t> bytes;
    DWORD length = 0;
    LONG refs = 1;  // the test's own
};

// An audio type around a format block, as a host would fill it.
struct DmoType {
    DMO_MEDIA_TYPE mt = {};
    std::vector<uint8_t> format;
    explicit DmoType(const std::vector<uint8_t>& block, const GUID& major = MEDIATYPE_Audio) : format(block) {
        mt.majortype = major;
        mt.subtype = MEDIASUBTYPE_PCM;
        mt.bFixedSizeSamples = TRUE;
        mt.formattype = FORMAT_WaveFormatEx;
        mt.cbFormat = ULONG(format.size());
        mt.pbFormat = format.data();
    }
};

inline HRESULT CreateVelnorDmo(IUnknown* outer, REFIID iid, void** ppv) {
    EnsureVelnorRegistered();
    return CoCreateInstance(CLSID_VelnorDmo, outer, CLSCTX_INPROC_SERVER, iid, ppv);
}

}  // namespace velnor_test
