/*
 * Gives the module tests their view of a server DLL and of what its registration left behind.
 * LoadServer resolves a DLL's exports, while ReadRegString and KeyExists look at single registry
 * entries. FindInFilterCategory walks the filter category's monikers, picks those whose CLSID
 * matches, and passes each one's binary FilterData to ParseFilterData, which decodes it through
 * the bounds-checked readers ReadDword and ReadGuidAt. The functions share no state, but COM must
 * be initialised on the calling thread before FindInFilterCategory is used.
 */
#include "server_checks.h"

#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include <cstring>

namespace server_checks {

std::wstring GuidString(const GUID& guid) {
    // The braced form takes 38 characters and a terminator, so 40 is enough.
    wchar_t s[40] = {};
    StringFromGUID2(guid, s, 40);
    return s;
}

// All or nothing: if the load or one export lookup fails, the result has no module and nothing
// stays loaded. On success the caller owns the module and must call FreeLibrary on hModule.
ServerDll LoadServer(const std::wstring& path) {
    ServerDll dll;
    HMODULE h = LoadLibraryW(path.c_str());
    if (!h) return dll;
    dll.pGetClassObject = reinterpret_cast<decltype(dll.pGetClassObject)>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
    dll.pCanUnloadNow =
        reinterpret_cast<decltype(dll.pCanUnloadNow)>(reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    dll.pRegisterServer = reinterpret_cast<decltype(dll.pRegisterServer)>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllRegisterServer")));
    dll.pUnregisterServer = reinterpret_cast<decltype(dll.pUnregisterServer)>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllUnregisterServer")));
    if (!dll.pGetClassObject || !dll.pCanUnloadNow || !dll.pRegisterServer || !dll.pUnregisterServer) {
        FreeLibrary(h);
        return ServerDll();
    }
    dll.hModule = h;
    return dll;
}

// A null pValue reads the key's default value. Types other than REG_SZ count as failure, and *pOut
// is written only on success, so a reused string keeps its old text after a failed read.
bool ReadRegString(HKEY hRoot, const std::wstring& key, const wchar_t* pValue, std::wstring* pOut) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hRoot, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    wchar_t buf[1024] = {};
    // One character is held back from the zeroed buffer, so the text is terminated even if the
    // stored value is not. Up to 1023 characters fit; a longer value makes the query fail.
    DWORD cb = sizeof(buf) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(h, pValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    *pOut = buf;
    return true;
}

bool KeyExists(HKEY hRoot, const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(hRoot, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

namespace {
bool ReadDword(const BYTE* p, size_t cb, size_t off, DWORD* pOut) {
    // Compared by subtraction so that a large offset cannot wrap around: with cb 18 and off 16
    // only 2 bytes remain, and the read is refused.
    if (off > cb || cb - off < 4) return false;
    std::memcpy(pOut, p + off, 4);
    return true;
}
bool ReadGuidAt(const BYTE* p, size_t cb, DWORD off, GUID* pOut) {
    if (off == 0) {  // no GUID stored
        *pOut = GUID_NULL;
        return true;
    }
    if (off > cb || cb - off < sizeof(GUID)) return false;
    std::memcpy(pOut, p + off, sizeof(GUID));
    return true;
}
}  // namespace

// Layout: version (2), merit, pin count, reserved; per pin a tag "?pi3",
// flags, instances, type count, medium count, category offset, then per
// type a tag "?ty3", reserved, major and minor offsets, then per medium an
// offset. GUIDs are stored at the offsets from the blob's start.
bool ParseFilterData(const BYTE* p, size_t cb, RegisteredFilter* pOut) {
    // On a false return *pOut may already hold the merit and some pins, so callers must go by the
    // result.
    DWORD version = 0, merit = 0, cPins = 0;
    if (!ReadDword(p, cb, 0, &version) || !ReadDword(p, cb, 4, &merit) || !ReadDword(p, cb, 8, &cPins)) return false;
    if (version != 2 || cPins > 64) return false;
    pOut->merit = merit;
    pOut->pins.clear();
    // Skips the 16-byte header. A first pin with two types and no mediums takes 24 + 2 * 16 bytes,
    // which puts the next pin at 72.
    size_t off = 16;
    for (DWORD i = 0; i < cPins; ++i) {
        DWORD tag = 0, flags = 0, instances = 0, cTypes = 0, cMediums = 0, category = 0;
        if (!ReadDword(p, cb, off, &tag) || !ReadDword(p, cb, off + 4, &flags) ||
            !ReadDword(p, cb, off + 8, &instances) || !ReadDword(p, cb, off + 12, &cTypes) ||
            !ReadDword(p, cb, off + 16, &cMediums) || !ReadDword(p, cb, off + 20, &category))
            return false;
        // The comparison starts at the tag's second byte, as the first one is not fixed. The reads
        // above already proved that these bytes exist.
        if (std::memcmp(p + off + 1, "pi3", 3) != 0 || cTypes > 64 || cMediums > 64) return false;
        off += 24;
        RegisteredPin pin;
        pin.flags = flags;
        for (DWORD t = 0; t < cTypes; ++t) {
            DWORD ttag = 0, reserved = 0, majorOff = 0, minorOff = 0;
            if (!ReadDword(p, cb, off, &ttag) || !ReadDword(p, cb, off + 4, &reserved) ||
                !ReadDword(p, cb, off + 8, &majorOff) || !ReadDword(p, cb, off + 12, &minorOff))
                return false;
            if (std::memcmp(p + off + 1, "ty3", 3) != 0) return false;
            RegisteredType type;
            if (!ReadGuidAt(p, cb, majorOff, &type.major) || !ReadGuidAt(p, cb, minorOff, &type.minor)) return false;
            pin.types.push_back(type);
            off += 16;
        }
        // Medium offsets are stepped over unread, 4 bytes each; if this passes the end, the next
        // pin's first read fails.
        off += 4 * static_cast<size_t>(cMediums);
        pOut->pins.push_back(pin);
    }
    return true;
}

// Returns one entry per matching moniker, so duplicates show in the size. An empty result also
// covers a device enumerator that could not be created.
std::vector<RegisteredFilter> FindInFilterCategory(const GUID& clsid) {
    std::vector<RegisteredFilter> found;
    ICreateDevEnum* pDevEnum = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&pDevEnum))))
        return found;
    IEnumMoniker* pEnum = nullptr;
    // Tests for S_OK and not SUCCEEDED, because an empty category gives S_FALSE and a null
    // enumerator.
    if (pDevEnum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &pEnum, 0) == S_OK) {
        const std::wstring want = GuidString(clsid);
        IMoniker* pMoniker = nullptr;
        while (pEnum->Next(1, &pMoniker, nullptr) == S_OK) {
            IPropertyBag* pBag = nullptr;
            if (SUCCEEDED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&pBag)))) {
                VARIANT v;
                VariantInit(&v);
                if (SUCCEEDED(pBag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR &&
                    _wcsicmp(v.bstrVal, want.c_str()) == 0) {
                    RegisteredFilter f;
                    // The variant is reused for each property, so the previous string has to be
                    // freed before the next Read.
                    VariantClear(&v);
                    if (SUCCEEDED(pBag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) f.friendlyName = v.bstrVal;
                    VariantClear(&v);
                    if (SUCCEEDED(pBag->Read(L"FilterData", &v, nullptr)) && v.vt == (VT_ARRAY | VT_UI1)) {
                        void* pData = nullptr;
                        if (SUCCEEDED(SafeArrayAccessData(v.parray, &pData))) {
                            // The elements are single bytes, so the element count is the size in
                            // bytes.
                            const size_t cb = v.parray->rgsabound[0].cElements;
                            f.filterDataValid = ParseFilterData(static_cast<const BYTE*>(pData), cb, &f);
                            SafeArrayUnaccessData(v.parray);
                        }
                    }
                    // Added even when FilterData is absent or malformed; filterDataValid tells the
                    // caller whether merit and pins can be used.
                    found.push_back(f);
                }
                VariantClear(&v);
                pBag->Release();
            }
            pMoniker->Release();
        }
        pEnum->Release();
    }
    pDevEnum->Release();
    return found;
}

}  // namespace server_checks
