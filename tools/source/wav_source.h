// CWavSource: the player's own push source for WAV files, on our base
// classes. It reads the file with the shared WAV library and offers the
// samples as the engine takes them: 16-bit PCM as it is, float as it is, and
// 8, 24 and 32-bit PCM converted to float, each as the plain format and its
// extensible form. Wine's WAVE Parser offers float only as extensible and
// refuses extensible files, so without this source float never reached
// Velnor as float. Its buffers are short (BufferPlan::Player), so the
// readout trails the sound by tens of milliseconds, and velnor-meter cuts a
// file the same way by default.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include "directshow_base.h"
#include "wav_reader.h"

class CWavSource;

class CWavSourcePin : public CBaseOutputPin, public IMediaSeeking {
public:
    CWavSourcePin(CWavSource* pFilter, CCritSec* pLock, HRESULT* phr);
    ~CWavSourcePin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return CBasePin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CBasePin::Release(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // IMediaSeeking, in media time only: position, duration, stop, restart.
    DECLARE_IMEDIASEEKING

private:
    static DWORD WINAPI ThreadProc(void* p);
    void Stream();
    HRESULT FillSample(IMediaSample* s, uint32_t frames);
    HRESULT StartThread();
    void StopThread();

    CWavSource* m_pSource;
    HANDLE m_hThread = nullptr;
    volatile LONG m_bStop = 0;
    CCritSec m_seekLock;        // the position; never held while delivering
    uint64_t m_startFrame = 0;  // where streaming starts (the last seek)
    volatile LONGLONG m_nextFrame = 0;  // the first frame not yet delivered
};

class CWavSource : public CBaseFilter, public IFileSourceFilter {
public:
    explicit CWavSource(HRESULT* phr);
    ~CWavSource() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // IFileSourceFilter. Load checks the file: a damaged or unsupported one
    // fails here with VFW_E_INVALID_FILE_FORMAT or VFW_E_UNSUPPORTED_AUDIO.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // What the file is, or why Load refused it ("24-bit PCM, 2 channels,
    // 44100 Hz"); and whether it reaches the engine converted to float.
    const std::string& Describe() const { return m_check.what; }
    bool ConvertedToFloat() const;

private:
    friend class CWavSourcePin;
    CCritSec m_lock;
    CWavSourcePin* m_pPin = nullptr;
    std::wstring m_path;
    velnor_host::WavSampleReader m_reader;  // read by the streaming thread only while it runs
    velnor_host::WavCheck m_check;
};
