// CSfMeterCore: what every form of the plug-in (the DirectShow filter, the
// DMO, the Media Foundation transform) holds below its host's protocol: the
// engine and parameter object, the one current format, the property page and
// persistence interfaces, and the metering of one buffer of bytes. A form
// derives from it and supplies IUnknown (delegating to its owner) and
// IPersist::GetClassID, the DMO and the transform through CSfMeterObject;
// the page sees only ISfPlugInProp and ISfLevelWatch.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <ocidl.h>

#include <velnor/velnor.h>

#include "audio_transform.h"

// True when two accepted format blocks carry the same tag, channels, rate and
// width: the one layout an in-place form's input and output must share.
bool SameWaveLayout(const BYTE* pFormatA, const BYTE* pFormatB);

class CSfMeterCore : public CAudioTransform, public ISpecifyPropertyPages, public IPersistStream {
public:
    // Starts from the per-user default, or from the preset when none is stored.
    CSfMeterCore(IUnknown* pUnkOuter, HRESULT* phr);
    ~CSfMeterCore() override;

    // ISpecifyPropertyPages: the one "Velnor Property Page".
    STDMETHODIMP GetPages(CAUUID* pPages) override;

    // IPersistStream: the 28-byte record.
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(IStream* pStream) override;
    STDMETHODIMP Save(IStream* pStream, BOOL fClearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* pcbSize) override;

protected:
    // The interfaces every form serves from the core (ISfPlugInProp,
    // ISfLevelWatch, ISpecifyPropertyPages, IPersistStream), counted on the
    // form's owner: S_OK, or E_NOINTERFACE with *ppv untouched.
    HRESULT QueryCoreInterface(REFIID riid, void** ppv);
    // m_wfx from the first 16 bytes of a format block the acceptance check
    // has taken; nBlockAlign and nAvgBytesPerSec are computed, cbSize is 0.
    void CaptureFormat(const BYTE* pFormat);
    // True when the block's tag, channels, rate and width are m_wfx's.
    bool HoldsFormat(const BYTE* pFormat) const;
    // Meters the whole frames of `length` bytes in m_wfx's format; *pPassed
    // gets their byte count (a partial frame at the end is not metered).
    // With no format set nothing is metered and the answer is S_OK.
    HRESULT MeterBytes(ProcessMode mode, const BYTE* pData, DWORD length, DWORD* pPassed);

    // For forms whose hosts need not announce a stream's start (the DMO, the
    // transform): the engine is designed for m_wfx, its state cleared, on the
    // first buffer after RestartStream, and a buffer after a break is metered
    // as a discontinuity. Empty data only designs. Called under the form's
    // stream lock, like the two calls below.
    HRESULT MeterStreamBuffer(const BYTE* pData, DWORD length);
    void RestartStream() {
        m_bDesigned = 0;
        m_bStreamBreak = 1;
    }
    void BreakStream() { m_bStreamBreak = 1; }

    WAVEFORMATEX m_wfx;  // the one current format; cbSize always 0

private:
    int m_bDesigned;     // the engine is designed for m_wfx
    int m_bStreamBreak;  // the next buffer follows a break
};
