/*
 * Manages the two things an AM_MEDIA_TYPE can own, a task-memory format block and a reference on
 * pUnk. The free functions copy and release them for plain records, and CMediaType builds on those
 * functions so that its constructors, assignments and destructor keep ownership balanced.
 * Assignment and copy construction all go through Set, which frees the old contents, copies the
 * new and falls back to the empty type on failure.
 */
#include "media_type.h"

#include <string.h>

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.cbFormat != 0 || mt.pbFormat) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return;
    // The format block and pUnk must go first, as their pointers are stored in the record freed
    // next.
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// Overwrites pDest without freeing what it held, so the caller must release earlier contents
// first, as Set does.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pDest, const AM_MEDIA_TYPE* pSrc) {
    *pDest = *pSrc;
    if (pSrc->cbFormat != 0 && pSrc->pbFormat) {
        pDest->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pSrc->cbFormat));
        if (!pDest->pbFormat) {
            pDest->cbFormat = 0;
            // The structure copy brought this pointer over without a reference; left in place, a
            // later FreeMediaType would release one that was never taken.
            pDest->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        memcpy(pDest->pbFormat, pSrc->pbFormat, pSrc->cbFormat);
    } else {
        // A length without a block, or a block without a length, becomes an empty format.
        pDest->cbFormat = 0;
        pDest->pbFormat = nullptr;
    }
    if (pDest->pUnk) pDest->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt) return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() : AM_MEDIA_TYPE() {
    memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    bFixedSizeSamples = TRUE;
    lSampleSize = 1;
}

// The default constructor runs first because Set frees the current pointers, which must be null by
// then. A failed copy cannot be reported here and leaves the empty type.
CMediaType::CMediaType(const AM_MEDIA_TYPE& mt) : CMediaType() { Set(mt); }

CMediaType::CMediaType(const CMediaType& mt) : CMediaType() { Set(mt); }

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
    Set(mt);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& mt) {
    Set(mt);
    return *this;
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
    // Without this test, assigning a type to itself would free the format block before copying it.
    if (&mt == static_cast<AM_MEDIA_TYPE*>(this)) return S_OK;
    FreeMediaType(*this);
    HRESULT hr = CopyMediaType(this, &mt);
    if (FAILED(hr)) Clear();
    return hr;
}

void CMediaType::Clear() {
    FreeMediaType(*this);
    memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    bFixedSizeSamples = TRUE;
    lSampleSize = 1;
}

bool CMediaType::operator==(const CMediaType& mt) const {
    // The sample size, the compression flags and pUnk are not compared, so types differing only
    // there are equal.
    return IsEqualGUID(majortype, mt.majortype) && IsEqualGUID(subtype, mt.subtype) &&
           IsEqualGUID(formattype, mt.formattype) && cbFormat == mt.cbFormat &&
           (cbFormat == 0 || memcmp(pbFormat, mt.pbFormat, cbFormat) == 0);
}

BOOL CMediaType::IsFullySpecified() const {
    return !IsEqualGUID(majortype, GUID_NULL) && !IsEqualGUID(subtype, GUID_NULL) &&
           !IsEqualGUID(formattype, GUID_NULL);
}

BOOL CMediaType::MatchesPartial(const AM_MEDIA_TYPE* p) const {
    if (!IsEqualGUID(p->majortype, GUID_NULL) && !IsEqualGUID(p->majortype, majortype)) return FALSE;
    if (!IsEqualGUID(p->subtype, GUID_NULL) && !IsEqualGUID(p->subtype, subtype)) return FALSE;
    // The format block is compared only when formattype is given: a partial type with just a
    // majortype matches whatever format this type has.
    if (!IsEqualGUID(p->formattype, GUID_NULL)) {
        if (!IsEqualGUID(p->formattype, formattype)) return FALSE;
        if (p->cbFormat != cbFormat) return FALSE;
        if (cbFormat != 0 && memcmp(p->pbFormat, pbFormat, cbFormat) != 0) return FALSE;
    }
    return TRUE;
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
    BYTE* p = nullptr;
    if (length) {
        p = static_cast<BYTE*>(CoTaskMemAlloc(length));
        if (!p) return FALSE;
        memcpy(p, pFormat, length);
    }
    // The old block is freed only after the new one is filled, so a failed allocation keeps the
    // old format and pFormat may point into the current block.
    CoTaskMemFree(pbFormat);
    pbFormat = p;
    cbFormat = length;
    return TRUE;
}

void CMediaType::SetSampleSize(ULONG size) {
    // Zero stands for samples of varying size: 0 gives FALSE and 0, while 4 gives TRUE and 4.
    bFixedSizeSamples = size != 0;
    lSampleSize = size;
}
