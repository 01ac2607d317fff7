// Helpers for the reliability tests: the plug-in DLL loaded as a host loads
// it, buffers that end at an inaccessible page, and counters of what a
// process holds (heap bytes, kernel handle slots, GDI and USER objects).
#pragma once

#include <windows.h>
#include <winternl.h>
#include <ocidl.h>

#include <doctest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <set>
#include <vector>

#include <velnor/velnor.h>

#include "com_support.h"
#include "user_default.h"

namespace reliability {

using velnor_test::ComPtr;
using velnor_test::ComScope;
using velnor_test::DeleteUserDefault;
using velnor_test::UserDefaultKeyPath;

// velnor.dll from the test's directory, loaded and asked for its class
// objects the way a host does once it has found the DLL in the registry.
class VelnorDll {
public:
    VelnorDll() {
        m_module = LoadLibraryW(L"velnor.dll");
        REQUIRE_MESSAGE(m_module != nullptr, "velnor.dll not found next to the test");
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        m_canUnloadNow = reinterpret_cast<CanUnloadNowFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
        REQUIRE(bool(m_getClassObject));
        REQUIRE(bool(m_canUnloadNow));
    }
    ~VelnorDll() {
        // Every test ends with nothing of the module alive.
        CHECK(CanUnloadNow() == S_OK);
        FreeLibrary(m_module);
    }
    VelnorDll(const VelnorDll&) = delete;
    VelnorDll& operator=(const VelnorDll&) = delete;

    HRESULT CanUnloadNow() const { return m_canUnloadNow(); }

    template <class T>
    HRESULT Create(const CLSID& clsid, REFIID riid, T** pp) const {
        *pp = nullptr;
        IClassFactory* factory = nullptr;
        HRESULT hr = m_getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(nullptr, riid, reinterpret_cast<void**>(pp));
        factory->Release();
        return hr;
    }
    HRESULT GetClassObject(const CLSID& clsid, REFIID riid, void** ppv) const { return m_getClassObject(clsid, riid, ppv); }

private:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
    HMODULE m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    CanUnloadNowFn m_canUnloadNow = nullptr;
};

// What a test of the DLL starts from: COM on its thread in the given
// apartment, no per-user default left by an earlier test, and velnor.dll
// loaded (and free to unload when the test ends).
template <DWORD Apartment>
struct DllFixture {
    struct NoUserDefault {
        NoUserDefault() { DeleteUserDefault(); }
    };
    ComScope com{Apartment};
    NoUserDefault clean;
    VelnorDll dll;
};
using MtaDll = DllFixture<COINIT_MULTITHREADED>;
using StaDll = DllFixture<COINIT_APARTMENTTHREADED>;

// One Velnor object from the DLL, created for the interface a host asks for
// first, with every other interface a host uses it through.
struct VelnorObject {
    VelnorObject(const VelnorDll& dll, REFIID first) {
        REQUIRE(dll.Create(CLSID_Velnor, first, &created) == S_OK);
        REQUIRE(created->QueryInterface(IID_IBaseFilter, filter.Out()) == S_OK);
        REQUIRE(created->QueryInterface(IID_ISfPlugInProp, prop.Out()) == S_OK);
        REQUIRE(created->QueryInterface(IID_IPersistStream, persist.Out()) == S_OK);
        REQUIRE(created->QueryInterface(IID_IStaticFilterPreset, presets.Out()) == S_OK);
        REQUIRE(created->QueryInterface(IID_ISfAudioTransformFloat, host.Out()) == S_OK);
        REQUIRE(created->QueryInterface(IID_ISpecifyPropertyPages, pages.Out()) == S_OK);
    }
    ComPtr<IUnknown> created;
    ComPtr<IBaseFilter> filter;
    ComPtr<ISfPlugInProp> prop;
    ComPtr<IPersistStream> persist;
    ComPtr<IStaticFilterPreset> presets;
    ComPtr<ISfAudioTransformFloat> host;
    ComPtr<ISpecifyPropertyPages> pages;
};

// `bytes` bytes that end exactly where a PAGE_NOACCESS page begins: reading
// or writing one byte past the end faults at once.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes) : m_bytes(bytes) {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_page = si.dwPageSize;
        const size_t dataPages = (bytes + m_page - 1) / m_page;
        m_total = (dataPages + 1) * m_page;
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, m_total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        REQUIRE(m_base);
        DWORD old = 0;
        REQUIRE(VirtualProtect(m_base + dataPages * m_page, m_page, PAGE_NOACCESS, &old));
        m_data = m_base + dataPages * m_page - bytes;
    }
    ~GuardedBuffer() { VirtualFree(m_base, 0, MEM_RELEASE); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    BYTE* data() const { return m_data; }
    size_t size() const { return m_bytes; }
    template <class T>
    T* as() const { return reinterpret_cast<T*>(m_data); }
    // The first inaccessible byte.
    const BYTE* end() const { return m_data + m_bytes; }

private:
    size_t m_bytes;
    size_t m_page = 4096;
    size_t m_total = 0;
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
};

inline bool IsInaccessible(const void* p) {
    MEMORY_BASIC_INFORMATION mbi = {};
    return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.Protect == PAGE_NOACCESS;
}

// Bytes in busy blocks of every heap of the process.
inline size_t HeapBusyBytes() {
    HANDLE heaps[256];
    const DWORD n = GetProcessHeaps(256, heaps);
    size_t total = 0;
    for (DWORD i = 0; i < n && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e = {};
        while (HeapWalk(heaps[i], &e)) {
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += e.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// The process handle table hands out its lowest free slots first, so the
// values of a block of fresh handles tell whether a slot below or among them
// is still held by something. Any leaked kernel handle (a registry key, an
// event, a thread) shows up as a changed set.
inline std::set<uintptr_t> FreeHandleSlots(int count = 256) {
    std::vector<HANDLE> handles;
    std::set<uintptr_t> values;
    for (int i = 0; i < count; ++i) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        REQUIRE(h);
        handles.push_back(h);
        values.insert(reinterpret_cast<uintptr_t>(h));
    }
    for (HANDLE h : handles) CloseHandle(h);
    return values;
}

// Live GDI objects, counted in the shared GDI handle table that the PEB
// points at (GetGuiResources answers 0 under Wine).
struct GdiTableEntry {
    unsigned long long object;
    unsigned int owner;
    unsigned short unique;
    unsigned char type;
    unsigned char flags;
    unsigned long long user;
};
static_assert(sizeof(GdiTableEntry) == 24, "the GDI table entry is 24 bytes on both architectures");

inline int LiveGdiObjects() {
    const BYTE* peb = reinterpret_cast<const BYTE*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    const size_t offset = sizeof(void*) == 8 ? 0xF8 : 0x94;  // GdiSharedHandleTable
    const GdiTableEntry* table = *reinterpret_cast<GdiTableEntry* const*>(peb + offset);
    if (!table) return -1;
    int n = 0;
    for (int i = 0; i < 0x10000; ++i) n += table[i].type != 0;
    return n;
}

// Windows of this process's threads, children included.
inline int LiveWindows() {
    struct Counter {
        static BOOL CALLBACK Child(HWND, LPARAM p) {
            ++*reinterpret_cast<int*>(p);
            return TRUE;
        }
        static BOOL CALLBACK Top(HWND h, LPARAM p) {
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            if (pid == GetCurrentProcessId()) {
                ++*reinterpret_cast<int*>(p);
                EnumChildWindows(h, Child, p);
            }
            return TRUE;
        }
    };
    int n = 0;
    EnumWindows(Counter::Top, reinterpret_cast<LPARAM>(&n));
    return n;
}

// The per-user default, read and written as the filter stores it.
inline bool ReadUserDefault(double* value) {
    DWORD type = 0, size = sizeof *value;
    return RegGetValueA(HKEY_CURRENT_USER, UserDefaultKeyPath(), "(Default)", RRF_RT_REG_BINARY, &type, value, &size) ==
               ERROR_SUCCESS &&
           size == 8;
}
inline void WriteUserDefault(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, UserDefaultKeyPath(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS);
    REQUIRE(RegSetValueExA(key, "(Default)", 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace reliability
