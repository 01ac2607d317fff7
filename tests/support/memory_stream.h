// IStream on global memory, as a host's storage hands one to IPersistStream,
// and a base for streams of a test's own.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <doctest.h>

#include <vector>

namespace velnor_test {

// A stream holding the bytes, positioned at its start.
inline IStream* StreamOf(const std::vector<BYTE>& bytes) {
    IStream* s = nullptr;
    REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &s) == S_OK);
    ULONG put = 0;
    if (!bytes.empty()) REQUIRE(s->Write(bytes.data(), ULONG(bytes.size()), &put) == S_OK);
    LARGE_INTEGER zero = {};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
}

inline ULONGLONG Position(IStream* s) {
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER pos = {};
    s->Seek(zero, STREAM_SEEK_CUR, &pos);
    return pos.QuadPart;
}

// Everything the stream holds, wherever it is positioned.
inline std::vector<BYTE> Contents(IStream* s) {
    HGLOBAL h = nullptr;
    REQUIRE(GetHGlobalFromStream(s, &h) == S_OK);
    STATSTG st = {};
    s->Stat(&st, STATFLAG_NONAME);
    const BYTE* p = static_cast<const BYTE*>(GlobalLock(h));
    std::vector<BYTE> out(p, p + st.cbSize.QuadPart);
    GlobalUnlock(h);
    return out;
}

// A stream of a test's own that lives as long as the test holds it: its
// references are not counted, Read and Write are the subclass's, and the
// rest answers E_NOTIMPL, since persistence must get by without them.
class ReadWriteStream : public IStream {
public:
    virtual ~ReadWriteStream() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) ||
            IsEqualIID(riid, IID_ISequentialStream)) {
            *ppv = static_cast<IStream*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
};

}  // namespace velnor_test
