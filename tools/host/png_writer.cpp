/*
 * Encodes one frame of BGR pixels to a PNG file with the Windows Imaging Component. Each step runs
 * only if those before it succeeded, so the first failure falls through to the shared cleanup and
 * is the result returned.
 */
#include "png_writer.h"

#include <wincodec.h>

namespace {

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace

HRESULT WritePngBgr24(const wchar_t* path, int width, int height, const uint8_t* bgr) {
    // Bad arguments return before the path is touched.
    if (!path || !bgr || width <= 0 || height <= 0) return E_INVALIDARG;
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  (void**)&factory);
    if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
    if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path, GENERIC_WRITE);
    if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->SetSize(UINT(width), UINT(height));
    // SetPixelFormat overwrites this variable with the format the encoder will really use, which
    // is why it is compared again afterwards.
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    // The encoder may only offer a close format; this writer hands over BGR and nothing else.
    if (SUCCEEDED(hr) && format != GUID_WICPixelFormat24bppBGR) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // Rows carry no padding: a width of 5 gives 15 bytes, not the 16 of a DIB row.
    const UINT stride = UINT(width) * 3;
    if (SUCCEEDED(hr))
        hr = frame->WritePixels(UINT(height), stride, stride * UINT(height), const_cast<BYTE*>(bgr));
    // The frame has to be committed before the encoder, which then finishes the file.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    // Everything is released before DeleteFileW, because the stream keeps the file open.
    SafeRelease(frame);
    SafeRelease(encoder);
    SafeRelease(stream);
    SafeRelease(factory);
    if (FAILED(hr)) DeleteFileW(path);
    return hr;
}
