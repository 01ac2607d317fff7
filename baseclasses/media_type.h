// CMediaType: an AM_MEDIA_TYPE that owns its format block and its pUnk, plus
// the task-memory helpers that pins and enumerators hand types out with.
#pragma once

#include <windows.h>
#include <dshow.h>

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    CMediaType(const AM_MEDIA_TYPE& mt);
    CMediaType(const CMediaType& mt);
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& mt);
    CMediaType& operator=(const CMediaType& mt);
    bool operator==(const CMediaType& mt) const;
    bool operator!=(const CMediaType& mt) const { return !(*this == mt); }

    // Copies mt, format block included; E_OUTOFMEMORY leaves this type empty.
    HRESULT Set(const AM_MEDIA_TYPE& mt);
    void Clear();
    BOOL IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }
    // True when majortype, subtype and formattype are all given.
    BOOL IsFullySpecified() const;
    // True when every GUID that is not GUID_NULL in partial equals this type's.
    BOOL MatchesPartial(const AM_MEDIA_TYPE* partial) const;

    const GUID* Type() const { return &majortype; }
    ULONG FormatLength() const { return cbFormat; }
    BYTE* Format() const { return pbFormat; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }

    // Replaces the format block with a copy of length bytes.
    BOOL SetFormat(const BYTE* pFormat, ULONG length);
    void SetType(const GUID* g) { majortype = *g; }
    void SetSubtype(const GUID* g) { subtype = *g; }
    void SetFormatType(const GUID* g) { formattype = *g; }
    void SetTemporalCompression(BOOL b) { bTemporalCompression = b; }
    void SetSampleSize(ULONG size);
};

// Frees the format block and pUnk of a type, not the type itself.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a type allocated with CreateMediaType (or by a peer, with task memory).
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Deep copy into a caller's record; the format block in task memory.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pDest, const AM_MEDIA_TYPE* pSrc);
// A task-memory copy, as enumerators and IMediaSample::GetMediaType return it.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);
