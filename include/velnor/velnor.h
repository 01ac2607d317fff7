// Velnor public interface: the plug-in's own interfaces, their IIDs and the
// CLSIDs of its COM classes (the filter, the DMO, the transform, the page). A client (a host, the property page, a test)
// needs nothing else from the project.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <unknwn.h>

// The parameter block: 8 bytes, one IEEE double. The stream record, the
// per-user registry default and the preset table all store this image.
struct MeterParams {
    double adjust;  // meter adjustment in dB, -12.0 .. +12.0, default 0.0
};
static_assert(sizeof(MeterParams) == 8, "MeterParams is an 8-byte image");

// {16A6C30B-231F-4E5D-9C0A-4BA89675FACE}
inline constexpr GUID IID_ISfPlugInProp = {
    0x16a6c30b, 0x231f, 0x4e5d, {0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce}};

// The filter "Velnor". {9BC03304-4AA1-495A-80AC-4D06D5FA28DA}
inline constexpr GUID CLSID_Velnor = {
    0x9bc03304, 0x4aa1, 0x495a, {0x80, 0xac, 0x4d, 0x06, 0xd5, 0xfa, 0x28, 0xda}};

// The same meter as a DMO, "Velnor" in the audio-effect category.
// {F0A15D74-C6A0-4DE7-A903-BAC8F1297937}
inline constexpr GUID CLSID_VelnorDmo = {
    0xf0a15d74, 0xc6a0, 0x4de7, {0xa9, 0x03, 0xba, 0xc8, 0xf1, 0x29, 0x79, 0x37}};

// The same meter as a Media Foundation transform, "Velnor" in the audio-effect
// category. {DDFF6449-1B7B-4C95-B581-4E0723657B53}
inline constexpr GUID CLSID_VelnorTransform = {
    0xddff6449, 0x1b7b, 0x4c95, {0xb5, 0x81, 0x4e, 0x07, 0x23, 0x65, 0x7b, 0x53}};

// Its property page "Velnor Property Page". {5B408E42-2F45-4FAD-ADAE-9B4AEBDDA5A5}
inline constexpr GUID CLSID_VelnorPropertyPage = {
    0x5b408e42, 0x2f45, 0x4fad, {0xad, 0xae, 0x9b, 0x4a, 0xeb, 0xdd, 0xa5, 0xa5}};

// Host-defined interfaces: their IIDs are fixed by the hosts that call them.
// {36A22460-0CC9-11D0-8574-00A0C9053912}
inline constexpr GUID IID_IStaticFilterPreset = {
    0x36a22460, 0x0cc9, 0x11d0, {0x85, 0x74, 0x00, 0xa0, 0xc9, 0x05, 0x39, 0x12}};
// {8568D2A1-2A86-11D3-9E94-00C04F68BE44}
inline constexpr GUID IID_ISfAudioTransformFloat = {
    0x8568d2a1, 0x2a86, 0x11d3, {0x9e, 0x94, 0x00, 0xc0, 0x4f, 0x68, 0xbe, 0x44}};

// Command id under which the property page registers for change notices.
enum { IDC_FILTER_NOTIFY = 32700 };

// Change notice codes, posted as WM_COMMAND with the code in the high word.
enum {
    VELNOR_NOTIFY_INPUT_TYPE = 0,   // a media type was set on the input pin
    VELNOR_NOTIFY_OUTPUT_TYPE = 1,  // ... on the output pin
    VELNOR_NOTIFY_LOADED = 100      // parameters loaded from a stream
};

// The plug-in's private parameter interface. The method order is the binary
// contract with the property page.
struct ISfPlugInProp : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetParams(MeterParams* pParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetParams(const MeterParams* pParams) = 0;
    // Copies exactly the 18 bytes of WAVEFORMATEX; VFW_E_NOT_CONNECTED while
    // no format is known.
    virtual HRESULT STDMETHODCALLTYPE GetInputFormat(WAVEFORMATEX* pFormat) = 0;
    // id != 0 registers hwnd, id == 0 unregisters it.
    virtual HRESULT STDMETHODCALLTYPE SetNotifyWindow(HWND hwnd, int id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAdjust(double* pAdjustDb) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAdjust(double adjustDb) = 0;
    // Linear levels (1.0 = full scale) at the present moment, gain applied.
    virtual HRESULT STDMETHODCALLTYPE GetLevels(double* pLeft, double* pRight) = 0;
};

// How the plug-in's own property page learns when its still meters may move
// again, so that it need not redraw a picture that cannot change. Served by
// every object that serves ISfPlugInProp; a page on an object without it
// keeps polling.
// {E983C980-A758-4211-A621-91C018A36B4B}
inline constexpr GUID IID_ISfLevelWatch = {
    0xe983c980, 0xa758, 0x4211, {0xa6, 0x21, 0x91, 0xc0, 0x18, 0xa3, 0x6b, 0x4b}};

struct ISfLevelWatch : public IUnknown {
    // S_OK when GetLevels answers (left, right) now, bit for bit, and will
    // go on doing so until the next buffer: msg is then posted to hwnd
    // (wParam and lParam 0) once, at the first event after which GetLevels or
    // GetAdjust may answer otherwise (a buffer whose levels differ, a changed
    // adjustment, the end of streaming). S_FALSE when the levels differ or
    // are about to move, or when no more windows can be watched: nothing is
    // armed. A few windows can be watched at once; a later call for the same
    // window replaces its earlier one. E_INVALIDARG for a null window.
    virtual HRESULT STDMETHODCALLTYPE WatchLevels(HWND hwnd, UINT msg, double left, double right) = 0;
    // Disarms the watch if hwnd holds it. Always S_OK.
    virtual HRESULT STDMETHODCALLTYPE EndWatch(HWND hwnd) = 0;
};

// Presets, as hosts list and apply them.
struct IStaticFilterPreset : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPresetCount(LONG* pCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPresetName(LONG index, WCHAR* pName, LONG cchName) = 0;
    virtual HRESULT STDMETHODCALLTYPE ApplyPreset(LONG index) = 0;
};

// Direct float processing for hosts that do not stream through the pins.
struct ISfAudioTransformFloat : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE StartProcessing(int channels, int sampleRate) = 0;
    virtual HRESULT STDMETHODCALLTYPE Process(float* pSamples, int frameCount, int reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTail(float* pSamples, int* pFrameCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopProcessing() = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryState() = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateParams(int force, int reserved1, int reserved2) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ISfPlugInProp, 0x16a6c30b, 0x231f, 0x4e5d, 0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce)
__CRT_UUID_DECL(IStaticFilterPreset, 0x36a22460, 0x0cc9, 0x11d0, 0x85, 0x74, 0x00, 0xa0, 0xc9, 0x05, 0x39, 0x12)
__CRT_UUID_DECL(ISfLevelWatch, 0xe983c980, 0xa758, 0x4211, 0xa6, 0x21, 0x91, 0xc0, 0x18, 0xa3, 0x6b, 0x4b)
__CRT_UUID_DECL(ISfAudioTransformFloat, 0x8568d2a1, 0x2a86, 0x11d3, 0x9e, 0x94, 0x00, 0xc0, 0x4f, 0x68, 0xbe, 0x44)
#endif
