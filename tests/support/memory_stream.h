// IStream on global memory, as a host's storage hands one to IPersistStream.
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

}  // namespace velnor_test
