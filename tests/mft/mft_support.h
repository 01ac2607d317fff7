// What the transform's tests need: Media Foundation for the test's scope,
// media types and samples built from bytes, and the transform created from
// the registered DLL.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <doctest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <velnor/velnor.h>

#include "dll_support.h"
#include "wav_writer.h"

namespace velnor_test {

struct MfScope {
    MfScope() { REQUIRE(MFStartup(MF_VERSION, MFSTARTUP_FULL) == S_OK); }
    ~MfScope() { MFShutdown(); }
};

// A media type from a format block, as Media Foundation describes it.
inline IMFMediaType* AudioType(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> w(block);
    if (w.size() < sizeof(WAVEFORMATEX)) w.resize(sizeof(WAVEFORMATEX), 0);
    IMFMediaType* t = nullptr;
    REQUIRE(MFCreateMediaType(&t) == S_OK);
    REQUIRE(MFInitMediaTypeFromWaveFormatEx(t, reinterpret_cast<const WAVEFORMATEX*>(w.data()), UINT32(w.size())) ==
            S_OK);
    return t;
}

inline IMFSample* SampleOf(const std::vector<uint8_t>& bytes, LONGLONG time, LONGLONG duration) {
    IMFMediaBuffer* b = nullptr;
    REQUIRE(MFCreateMemoryBuffer(DWORD(bytes.size()), &b) == S_OK);
    BYTE* p = nullptr;
    REQUIRE(b->Lock(&p, nullptr, nullptr) == S_OK);
    std::memcpy(p, bytes.data(), bytes.size());
    b->Unlock();
    b->SetCurrentLength(DWORD(bytes.size()));
    IMFSample* s = nullptr;
    REQUIRE(MFCreateSample(&s) == S_OK);
    s->AddBuffer(b);
    b->Release();
    s->SetSampleTime(time);
    s->SetSampleDuration(duration);
    return s;
}

inline std::vector<uint8_t> BytesOf(IMFSample* s) {
    IMFMediaBuffer* b = nullptr;
    REQUIRE(s->ConvertToContiguousBuffer(&b) == S_OK);
    BYTE* p = nullptr;
    DWORD n = 0;
    REQUIRE(b->Lock(&p, nullptr, &n) == S_OK);
    std::vector<uint8_t> out(p, p + n);
    b->Unlock();
    b->Release();
    return out;
}

inline HRESULT CreateVelnorTransform(REFIID iid, void** ppv) {
    EnsureVelnorRegistered();
    return CoCreateInstance(CLSID_VelnorTransform, nullptr, CLSCTX_INPROC_SERVER, iid, ppv);
}

}  // namespace velnor_test
