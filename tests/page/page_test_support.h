// Helpers for the meter page tests: a controllable ISfPlugInProp, an object
// the page cannot show, a host window, message pumping and pixel reading.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <velnor/velnor.h>

#include "dll_server.h"
#include "meter_scale.h"
#include "fake_page_site.h"

// Records every call the page makes, in one log shared by several fakes
// when the order across objects matters.
struct PropCall {
    const void* who;
    HWND hwnd;
    int id;
};

class FakeProp : public velnor_test::StackObject<ISfPlugInProp> {
public:
    explicit FakeProp(std::vector<PropCall>* pLog = nullptr)
        : StackObject(IID_ISfPlugInProp), m_pLog(pLog ? pLog : &m_ownLog) {}

    STDMETHODIMP GetParams(MeterParams* p) override {
        p->adjust = adjust;
        return S_OK;
    }
    STDMETHODIMP SetParams(const MeterParams* p) override {
        adjust = p->adjust;
        return S_OK;
    }
    STDMETHODIMP GetInputFormat(WAVEFORMATEX*) override { return VFW_E_NOT_CONNECTED_HR; }
    STDMETHODIMP SetNotifyWindow(HWND hwnd, int id) override {
        m_pLog->push_back({this, hwnd, id});
        return S_OK;
    }
    STDMETHODIMP GetAdjust(double* p) override {
        *p = adjust;
        return S_OK;
    }
    // Clamps as the filter does; the page relies on reading back the stored value.
    STDMETHODIMP SetAdjust(double v) override {
        ++setAdjustCalls;
        if (v < -12.0) v = -12.0;
        if (v > 12.0) v = 12.0;
        adjust = v;
        return S_OK;
    }
    STDMETHODIMP GetLevels(double* pLeft, double* pRight) override {
        ++getLevelsCalls;
        if (levelSource) {
            levelSource(pLeft, pRight);
        } else {
            *pLeft = levels[0];
            *pRight = levels[1];
        }
        return S_OK;
    }

    const std::vector<PropCall>& Log() const { return *m_pLog; }

    double adjust = 0.0;
    double levels[2] = {0.0, 0.0};
    std::function<void(double*, double*)> levelSource;
    LONG getLevelsCalls = 0;
    LONG setAdjustCalls = 0;

private:
    static constexpr HRESULT VFW_E_NOT_CONNECTED_HR = static_cast<HRESULT>(0x80040209L);
    std::vector<PropCall> m_ownLog;
    std::vector<PropCall>* m_pLog;
};

// An object the page cannot show: IUnknown only.
class PlainObject : public velnor_test::StackObject<IUnknown> {
public:
    PlainObject() : StackObject(IID_IUnknown) {}
};

using velnor_test::FakeSite;

using velnor_test::BinPath;  // a file beside this test program

// Runs the thread's message loop for ms milliseconds.
void PumpFor(DWORD ms);
// Runs it until pred() holds or timeoutMs pass; returns pred().
bool PumpUntil(const std::function<bool()>& pred, DWORD timeoutMs);

// A visible top-level window to parent pages in.
HWND CreateHostWindow(int width = 640, int height = 400);

// 32-bit pixels 0x00RRGGBB, top-down.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> px;
    uint32_t At(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
    bool Valid() const { return width > 0 && height > 0; }
};
Image ReadBitmap(HBITMAP hbm);
Image CaptureWindow(HWND hwnd);  // PrintWindow into a memory DC
// What the screen shows where the window (or its client area) is.
Image CaptureScreen(HWND hwnd, bool clientOnly = false);
Image Crop(const Image& img, int x, int y, int w, int h);

Image LoadResourceImage(HINSTANCE hModule, int id);
bool SavePpm(const Image& img, const char* pPath);

constexpr uint32_t kBlack = 0x000000;

// The two faces on the panel, right and bottom exclusive.
struct FaceRect {
    int left, top, right, bottom;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};
constexpr FaceRect kFaces[2] = {{10, 10, 190, 156}, {200, 10, 380, 156}};

double DistanceToSegment(double px, double py, NeedleLine n);
// A pure black pixel within r pixels (a square) of (x, y).
bool BlackNear(const Image& img, int x, int y, int r);
// Checks a picture of the panel against the artwork (doctest checks): outside
// the faces the panel as loaded; inside each face the face artwork except
// along that face's needle for the given level; the needle black along its
// whole visible length.
void CheckPicture(const Image& off, const Image& panel, const Image& face, const double (&levels)[2]);
// The same for faces of any size at the given places, with needles of that
// pivot drop and length (the 100 % picture: kFaces, 160, 140).
void CheckPicture(const Image& off, const Image& panel, const Image& face, const double (&levels)[2],
                  const FaceRect (&faces)[2], int pivotDrop = 160, int needleLength = 140);
