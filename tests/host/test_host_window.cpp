// velnor-host with its window: the page appears on the display, its needles
// move in the PNG snapshots, and closing the window ends the host.
#include <doctest.h>

#include <wincodec.h>

#include <cstring>

#include "host_run_support.h"

using namespace host_test;

namespace {

// Runs the host and checks it from outside, through its window, its output and its PNG snapshots.
// A callback polls for the window while the host runs, and the checks follow once the run has
// returned. Each snapshot is decoded into tightly packed 4-byte BGRA pixels, so two frames of
// equal size can be compared pixel by pixel. COM has to be initialised on the test's thread first,
// because decoding creates the WIC factory there.
struct Image {
    UINT width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

// Each step runs only if all before it succeeded, so the first failure falls through to the
// releases and becomes the result. On failure img may already hold a size while bgra is still
// empty.
bool DecodePng(const std::wstring& path, Image* img) {
    IWICImagingFactory* f = nullptr;
    IWICBitmapDecoder* d = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* conv = nullptr;
    GUID container{};
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  (void**)&f);
    if (SUCCEEDED(hr)) hr = f->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                         WICDecodeMetadataCacheOnDemand, &d);
    if (SUCCEEDED(hr)) hr = d->GetContainerFormat(&container);
    // WIC picks the decoder from the file's content, so another image format under a .png name has
    // to be refused here.
    if (SUCCEEDED(hr) && container != GUID_ContainerFormatPng) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = d->GetFrame(0, &frame);
    if (SUCCEEDED(hr)) hr = frame->GetSize(&img->width, &img->height);
    if (SUCCEEDED(hr)) hr = f->CreateFormatConverter(&conv);
    if (SUCCEEDED(hr))
        hr = conv->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                              WICBitmapPaletteTypeCustom);
    if (SUCCEEDED(hr)) {
        // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic. A 200
        // by 100 image takes 80000 bytes in rows of 800.
        img->bgra.resize(size_t(img->width) * img->height * 4);
        hr = conv->CopyPixels(nullptr, img->width * 4, UINT(img->bgra.size()), img->bgra.data());
    }
    if (conv) conv->Release();
    if (frame) frame->Release();
    if (d) d->Release();
    if (f) f->Release();
    return SUCCEEDED(hr);
}

// Counts pixels whose blue, green or red differs; the fourth byte, alpha, is ignored. The loop is
// bounded by a alone, so b must hold at least as many bytes.
size_t DifferentPixels(const Image& a, const Image& b) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.bgra.size(); i += 4)
        if (std::memcmp(&a.bgra[i], &b.bgra[i], 3) != 0) ++n;
    return n;
}

struct SeenWindow {
    bool found = false, visible = false, hasPage = false;
    std::wstring title;
};

}  // namespace

TEST_CASE("the window appears and the snapshots show the needles moving, through each form") {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    REQUIRE(RegisterVelnor() == S_OK);
    // The page attaches to the filter, to the DMO through its wrapper, or to
    // the transform in a running Media Session.
    for (const wchar_t* form : {L"dshow", L"dmo", L"mft"}) {
        CAPTURE(Narrow(form));
        const std::wstring dir = ScratchDir(L"window");
        const std::wstring file = dir + L"\\steps.wav";
        const std::wstring shots = dir + L"\\snapshots";
        // Rest, then both needles up, then rest again.
        REQUIRE(WriteToneFile(file, {{0.8, -200, -200}, {1.4, 3, -5}, {0.8, -200, -200}}));
        SeenWindow seen;
        HostRun run = RunHost({L"--readout", L"--snapshots", shots, L"--snapshot-interval", L"100", L"--adjust", L"0",
                               L"--form", form, file},
                              120000, [&](HANDLE) {
                                  HWND w = FindWindowW(L"VelnorHostWindow", nullptr);
                                  if (!w) return;
                                  seen.found = true;
                                  // Once true this stays true, so a later poll that finds the
                                  // window hidden does not undo what an earlier one saw. The
                                  // title, in contrast, is replaced at each poll.
                                  seen.visible = seen.visible || IsWindowVisible(w);
                                  seen.hasPage = seen.hasPage || GetWindow(w, GW_CHILD) != nullptr;
                                  wchar_t t[256] = {};
                                  GetWindowTextW(w, t, 256);
                                  seen.title = t;
                              });
        CHECK_FALSE(run.timedOut);
        CHECK(run.exitCode == 0);
        CHECK_MESSAGE(run.err.find("warning") == std::string::npos, run.err);
        CHECK(seen.found);
        CHECK(seen.visible);
        CHECK(seen.hasPage);
        CHECK(seen.title.find(L"steps.wav") != std::wstring::npos);

        // Frames every 100 ms over 3 s; frame k shows about k/10 s.
        std::vector<Image> frames;
        // Reads frames in number order up to the first missing one. A frame that fails to decode
        // is still stored, which keeps index k matched to its time. Each file is deleted after
        // reading because RemoveDirectoryW below removes only an empty directory.
        for (int k = 0;; ++k) {
            wchar_t name[64];
            swprintf(name, 64, L"\\frame-%04d.png", k);
            Image img;
            if (GetFileAttributesW((shots + name).c_str()) == INVALID_FILE_ATTRIBUTES) break;
            CHECK_MESSAGE(DecodePng(shots + name, &img), k);
            frames.push_back(img);
            DeleteFileW((shots + name).c_str());
        }
        // Must stop the test here, since index 17 is read below.
        REQUIRE(frames.size() >= 20);
        CHECK(frames[0].width >= 100);
        CHECK(frames[0].height >= 50);
        for (const Image& f : frames) {
            CHECK(f.width == frames[0].width);
            CHECK(f.height == frames[0].height);
        }
        const Image& rest = frames[5];     // 0.5 s: silence
        const Image& up = frames[17];      // 1.7 s: both needles up
        // With about 30 frames this is index 28, near 2.8 s, inside the last rest that starts at
        // 0.8 + 1.4 = 2.2 s.
        const Image& restAgain = frames[frames.size() - 2];
        // The limit of 50 pixels is absolute, while the last check is relative: if rest and up
        // differ in 400 pixels, the two rests must differ in fewer than 100.
        CHECK(DifferentPixels(rest, up) > 50);
        CHECK(DifferentPixels(up, restAgain) > 50);
        // At rest the needles stand where they stood before.
        CHECK(DifferentPixels(rest, restAgain) < DifferentPixels(rest, up) / 4);
        RemoveDirectoryW(shots.c_str());
        DeleteFileW(file.c_str());
    }
    CoUninitialize();
}

TEST_CASE("closing the window stops the host cleanly") {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    REQUIRE(RegisterVelnor() == S_OK);
    const std::wstring file = ScratchDir(L"close") + L"\\long.wav";
    REQUIRE(WriteToneFile(file, {{2.0, -3, -3}}));
    int polls = 0;
    bool closed = false;
    HostRun run = RunHost({L"--loop", L"--adjust", L"0", file}, 60000, [&](HANDLE) {
        HWND w = FindWindowW(L"VelnorHostWindow", nullptr);
        // Polls count only while the window exists, because the left operand is tested first. The
        // message is posted, not sent, so the callback returns without waiting for the host to
        // handle it.
        if (w && ++polls == 20 && !closed) {  // about a second after it appeared
            PostMessageW(w, WM_CLOSE, 0, 0);
            closed = true;
        }
    });
    // Without this, a host that ended by itself before the twentieth poll could pass the checks on
    // exit code and timeout.
    CHECK(closed);
    CHECK_FALSE(run.timedOut);
    CHECK(run.exitCode == 0);
    CHECK(run.out.find("stopped after") != std::string::npos);
    CHECK_MESSAGE(run.err.find("warning") == std::string::npos, run.err);
    DeleteFileW(file.c_str());
    CoUninitialize();
}
