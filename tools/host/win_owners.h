// Owners for what the player and its tools get from Windows: each COM
// pointer, kernel handle and GDI object is released by exactly one owner,
// whichever way a function leaves.
#pragma once

#include <windows.h>

namespace velnor_host {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* adopted) : m_p(adopted) {}  // takes over a counted reference
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For a call that hands out a reference: what was held goes first.
    T** Put() {
        Reset();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    void Reset() {
        T* p = m_p;
        m_p = nullptr;
        if (p) p->Release();
    }
    // Lets go and returns what Release returned: the references left.
    ULONG ReleaseCounted() {
        T* p = m_p;
        m_p = nullptr;
        return p ? p->Release() : 0;
    }

private:
    T* m_p = nullptr;
};

// A kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : m_h(h) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h && m_h != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE h = nullptr) {
        if (Valid()) CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

// One handle, given back by `Free` unless it is null.
template <class H, class Free>
class Owned {
public:
    explicit Owned(H h, Free free = Free()) : m_h(h), m_free(free) {}
    ~Owned() {
        if (m_h) m_free(m_h);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    H Get() const { return m_h; }

private:
    H m_h;
    Free m_free;
};

struct DeleteGdiObject {
    void operator()(HGDIOBJ h) const { DeleteObject(h); }
};
struct DeleteMemoryDC {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct ReleaseWindowDC {
    HWND hwnd;
    void operator()(HDC dc) const { ReleaseDC(hwnd, dc); }
};

// A GDI object (bitmap, pen, brush, font) deleted with DeleteObject.
template <class H>
using GdiObject = Owned<H, DeleteGdiObject>;

// A window's device context, released to that window.
class WindowDC : public Owned<HDC, ReleaseWindowDC> {
public:
    explicit WindowDC(HWND hwnd) : Owned(GetDC(hwnd), ReleaseWindowDC{hwnd}) {}
};

// A memory device context compatible with another.
class MemoryDC : public Owned<HDC, DeleteMemoryDC> {
public:
    explicit MemoryDC(HDC like) : Owned(CreateCompatibleDC(like)) {}
};

// An object selected into a DC for the scope, the old one put back after.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ obj) : m_dc(dc), m_old(SelectObject(dc, obj)) {}
    ~Selected() { SelectObject(m_dc, m_old); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_old;
};

}  // namespace velnor_host
