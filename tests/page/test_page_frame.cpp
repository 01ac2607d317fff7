// The page as hosts get it: velnor.dll registered with regsvr32, the filter
// created through COM, its page named by ISpecifyPropertyPages and shown by
// the system property frame, with audio going through the filter's float
// interface. This program does not initialise the common controls itself.
#include <doctest.h>

#include <windows.h>
#include <commctrl.h>
#include <ocidl.h>
#include <olectl.h>
#include <strmif.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <velnor/velnor.h>

#include "page_test_support.h"
#include "resource.h"

#include "frame_test_support.h"

// doctest runs this body from the top once per SUBCASE, so each subcase gets its own filter, page
// and host window, and none sees a level or an adjustment left by another. What stands outside the
// subcases, up to the final unload check, is checked on each of those runs.
TEST_CASE("the page from the registered class factory, on a real filter, in a window of this thread") {
    Registered reg;
    Com com;
    {
        // The inner block ends the filter's life before the unload check at the bottom, which
        // needs every object of the DLL gone while COM is still initialised.
        Filter filter;
        IPropertyPage* page = nullptr;
        REQUIRE(CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                 reinterpret_cast<void**>(&page)) == S_OK);
        HMODULE hDll = VelnorModule();
        REQUIRE(hDll != nullptr);

        PROPPAGEINFO info = {};
        REQUIRE(page->GetPageInfo(&info) == S_OK);
        CHECK(std::wstring(info.pszTitle) == L"Meter Panel");
        CHECK(info.dwHelpContext == 1u);
        wchar_t dllPath[MAX_PATH];
        GetModuleFileNameW(hDll, dllPath, MAX_PATH);
        std::wstring help(dllPath);
        // Keeps the path through its last backslash or colon and puts the help file's name after
        // it: C:\x\velnor.dll gives C:\x\RADIDE.HLP. With neither character, npos + 1 wraps to 0
        // and the bare name is left.
        help = help.substr(0, help.find_last_of(L"\\:") + 1) + L"RADIDE.HLP";
        CHECK(std::wstring(info.pszHelpFile) == help);
        // Measured from the dialog: the trackbar class was there to create it.
        CHECK(!(info.size.cx == 300 && info.size.cy == 150));
        const SIZE size = info.size;
        // Both strings are the caller's to free once GetPageInfo succeeds, so the comparisons come
        // first. The size is a plain value and outlives them.
        CoTaskMemFree(info.pszTitle);
        CoTaskMemFree(info.pszHelpFile);

        FakeSite site;
        REQUIRE(page->SetPageSite(&site) == S_OK);
        REQUIRE(page->SetObjects(1, &filter.unk) == S_OK);
        HWND host = CreateHostWindow();
        RECT rc = {0, 0, size.cx, size.cy};
        REQUIRE(page->Activate(host, &rc, FALSE) == S_OK);
        // IPropertyPage gives out no window handle, so the page's window is found as the host's
        // child.
        HWND pageWnd = GetWindow(host, GW_CHILD);
        REQUIRE(pageWnd != nullptr);
        HWND meter = GetDlgItem(pageWnd, IDC_METER);
        CHECK(WindowTextA(GetDlgItem(pageWnd, IDC_ADJUST_LABEL)) == "Adjust: 0.0 dB");

        const Image panel = LoadResourceImage(hDll, IDB_PANEL);
        const Image face = LoadResourceImage(hDll, IDB_METER_FACE);

        SUBCASE("silence and a stopped engine rest both needles") {
            // The page's window belongs to this thread, so its timer ticks and paints happen only
            // while messages are pumped here. A plain Sleep would leave the old picture up.
            PumpFor(100);
            const double rest[2] = {0.0, 0.0};
            CheckPicture(CaptureWindow(meter), panel, face, rest);
        }
        SUBCASE("levels that read 0 dB put the tips at (147, 39) and (337, 39); stopping drops them") {
            REQUIRE(filter.flt->StartProcessing(2, 44100) == S_OK);
            filter.FeedSteady(0.397172, 0.397172);
            PumpFor(100);
            const Image shown = CaptureWindow(meter);
            const double zero[2] = {0.397172, 0.397172};
            CheckPicture(shown, panel, face, zero);
            // The left face spans x 10 to 190, so its pivot is at (100, 170), 160 px under the
            // face's top at 10. 0 dB stands at 20 degrees: 140 * sin 20 truncates to 47 and 140 *
            // cos 20 to 131, which puts the tip at (147, 39). The right face lies 190 px further
            // on, hence 337.
            CHECK(shown.At(147, 39) == kBlack);
            CHECK(shown.At(337, 39) == kBlack);
            REQUIRE(filter.flt->StopProcessing() == S_OK);
            PumpFor(100);
            const double rest[2] = {0.0, 0.0};
            CheckPicture(CaptureWindow(meter), panel, face, rest);
        }
        SUBCASE("the slider sets the filter's adjustment, which scales the needles") {
            HWND slider = GetDlgItem(pageWnd, IDC_ADJUST_SLIDER);
            // TBM_SETPOS moves the thumb without notifying the parent, so by itself it would not
            // reach the filter. The key press then steps from 59 to 60 and does notify; positions
            // are tenths of a dB, so 60 is 6.0 dB.
            SendMessageW(slider, TBM_SETPOS, TRUE, 59);
            SendMessageW(slider, WM_KEYDOWN, VK_RIGHT, 0);
            double adjust = 0.0;
            filter.prop->GetAdjust(&adjust);
            CHECK(adjust == 6.0);
            CHECK(WindowTextA(GetDlgItem(pageWnd, IDC_ADJUST_LABEL)) == "Adjust: 6.0 dB");
            // The step has already gone to the filter, so there is nothing left for the host to
            // apply.
            CHECK(page->IsPageDirty() == S_FALSE);
            // -6 dB of signal read +6 dB higher: the needle stands at 0 dB.
            REQUIRE(filter.flt->StartProcessing(2, 44100) == S_OK);
            filter.FeedSteady(0.199058, 0.0);
            PumpFor(100);
            const Image shown = CaptureWindow(meter);
            // The expected level is the fed one times the gain of the adjustment. The product is
            // about 0.397173, a hair off the 0.397172 used for 0 dB, so the tip is looked for near
            // its pixel and not exactly on it.
            const double levels[2] = {0.199058 * 1.9952623149688795, 0.0};  // 10^(6/20)
            CheckPicture(shown, panel, face, levels);
            CHECK(BlackNear(shown, 147, 39, 1));
            filter.flt->StopProcessing();
        }
        SUBCASE("still needles stop the page's timer; sound, the host's adjustment and stopping move them again") {
            // Still (no block yet), then each change, then still again.
            CHECK(TimerStopsWithin(pageWnd, 5000));
            REQUIRE(filter.flt->StartProcessing(2, 44100) == S_OK);
            filter.FeedSteady(0.397172, 0.397172);
            PumpFor(100);
            double levels[2] = {0.397172, 0.397172};
            // The timer was seen to stop before this sound came, so needles at 0 dB here mean that
            // the new block set the page drawing again.
            CheckPicture(CaptureWindow(meter), panel, face, levels);
            CHECK(TimerStopsWithin(pageWnd, 5000));  // the last snapshot holds

            // Set on the filter directly, with no message to the page's controls and no new audio:
            // the label and the needles must both follow from the adjustment alone.
            REQUIRE(filter.prop->SetAdjust(-6.0) == S_OK);
            PumpFor(100);
            CHECK(WindowTextA(GetDlgItem(pageWnd, IDC_ADJUST_LABEL)) == "Adjust: -6.0 dB");
            // The block fed earlier still holds, now scaled to about 0.199058, which reads -6 dB.
            levels[0] = levels[1] = 0.397172 * 0.50118723362727224;  // 10^(-6/20)
            CheckPicture(CaptureWindow(meter), panel, face, levels);
            CHECK(TimerStopsWithin(pageWnd, 5000));

            REQUIRE(filter.flt->StopProcessing() == S_OK);
            PumpFor(100);
            const double rest[2] = {0.0, 0.0};
            CheckPicture(CaptureWindow(meter), panel, face, rest);
        }
        SUBCASE("the host's SetAdjust shows on slider and label, and the next slider step starts from it") {
            HWND slider = GetDlgItem(pageWnd, IDC_ADJUST_SLIDER);
            HWND label = GetDlgItem(pageWnd, IDC_ADJUST_LABEL);
            REQUIRE(filter.prop->SetAdjust(7.0) == S_OK);
            CHECK(PumpUntil([&] { return WindowTextA(label) == "Adjust: 7.0 dB"; }, 3000));
            CHECK(SendMessageW(slider, TBM_GETPOS, 0, 0) == 70);
            // No TBM_SETPOS comes first this time: the step has to start from the 70 that the
            // host's value put on the slider, and so end at 71.
            SendMessageW(slider, WM_KEYDOWN, VK_RIGHT, 0);
            double adjust = 0.0;
            filter.prop->GetAdjust(&adjust);
            // An exact comparison, so the adjustment must be the double nearest to 7.1. 71 / 10.0
            // gives it; 71 * 0.1 does not.
            CHECK(adjust == 7.1);
            CHECK(WindowTextA(label) == "Adjust: 7.1 dB");
        }
        CHECK(page->Deactivate() == S_OK);
        // Zero means this was the last reference, and the site's count of 1 below means the page
        // gave its own back. The site is a local object, so the page must let go of it before the
        // block ends.
        CHECK(page->Release() == 0);
        CHECK(site.Refs() == 1);
        DestroyWindow(host);
    }
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}

// Only the thread that created a window can destroy it. Deactivate is therefore refused on the
// other thread, yet the Release after it still frees the page, and the dialog outlives its page
// until this thread handles messages again.
TEST_CASE("a page of the registered DLL, activated here and released on another thread, leaves no dialog calling it") {
    Registered reg;
    Com com;
    {
        Filter filter;
        IPropertyPage* page = nullptr;
        REQUIRE(CoCreateInstance(CLSID_VelnorPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                 reinterpret_cast<void**>(&page)) == S_OK);
        FakeSite site;
        REQUIRE(page->SetPageSite(&site) == S_OK);
        REQUIRE(page->SetObjects(1, &filter.unk) == S_OK);
        HWND host = CreateHostWindow();
        RECT rc = {0, 0, 400, 240};
        REQUIRE(page->Activate(host, &rc, FALSE) == S_OK);
        HWND pageWnd = GetWindow(host, GW_CHILD);
        REQUIRE(pageWnd != nullptr);
        PumpFor(100);  // ticks and paints on this thread

        HRESULT deactivated = S_OK;
        // Starts at a value that the check below rejects, as deactivated does with S_OK, so
        // results that were never written cannot pass.
        ULONG left = 99;
        // The raw pointer is used without marshalling, so both calls really run on the new thread
        // and are not carried back to this one.
        std::thread other([&] {
            deactivated = page->Deactivate();
            left = page->Release();
        });
        // This thread dispatches no messages while it waits. A page that sent its window a message
        // from the other thread and waited for the answer would hang here.
        other.join();
        CHECK(deactivated == RPC_E_WRONG_THREAD);
        CHECK(left == 0);
        // A nonzero value here would be the dialog's way back to the page that has just been
        // freed. A window already destroyed counts as cleared.
        const LONG_PTR user = IsWindow(pageWnd) ? GetWindowLongPtrW(pageWnd, DWLP_USER) : 0;
        if (user) SetWindowLongPtrW(pageWnd, DWLP_USER, 0);  // so that the test itself cannot crash
        REQUIRE(user == 0);
        // The window can go only on this thread, so the wait has to pump messages.
        CHECK(PumpUntil([&] { return !IsWindow(pageWnd); }, 3000));
        CHECK(GetWindow(host, GW_CHILD) == nullptr);
        CHECK(site.Refs() == 1);
        DestroyWindow(host);
    }
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}

// The callback given to RunFrame works the open frame and stores what it sees; nearly all the
// checks come after the frame has closed, so no REQUIRE can throw out of the callback while the
// frame is up.
TEST_CASE("the system property frame shows the page: picture, slider, stream load, cadence, clean close") {
    Registered reg;
    Com com;
    {
        Filter filter;
        // A saved stream to load while the page is up: adjustment -2.5 dB.
        IStream* pSaved = nullptr;
        REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &pSaved) == S_OK);
        // -2.5 goes into the stream and the filter is then put back to 0.0, so the page opens at
        // 0.0 and the later load makes a visible change.
        filter.prop->SetAdjust(-2.5);
        REQUIRE(filter.persist->Save(pSaved, TRUE) == S_OK);
        filter.prop->SetAdjust(0.0);
        REQUIRE(filter.flt->StartProcessing(2, 44100) == S_OK);

        HMODULE hDll = VelnorModule();
        const Image panel = LoadResourceImage(hDll, IDB_PANEL);
        const Image face = LoadResourceImage(hDll, IDB_METER_FACE);

        struct Seen {
            bool found = false;
            std::string firstLabel;
            // 99 because the expected first position is 0, which an unset field must not match.
            int firstSlider = 99;
            Image zeroDb, moving, screenshot;
            double adjustAfterKeys = 0.0;
            std::string labelAfterKeys;
            int sliderAfterLoad = 0;
            std::string labelAfterLoad;
            long screenChanges = 0;
            DWORD changeMs = 0;
            HGDIOBJ image = nullptr;
            HWND windows[4] = {};
        } seen;

        const HRESULT hr = RunFrame(filter, [&](const FrameWindows& w) {
            seen.found = true;
            Sleep(200);
            seen.firstLabel = WindowTextA(w.label);
            seen.firstSlider = static_cast<int>(SendMessageW(w.slider, TBM_GETPOS, 0, 0));

            // Left at 0 dB, right at -6 dB, held.
            filter.FeedSteady(0.397172, 0.199058);
            Sleep(150);
            seen.zeroDb = CaptureWindow(w.meter);
            seen.screenshot = CaptureScreen(w.frame, true);

            // Audio at its real pace, the level moving; count the changes of
            // what the screen shows of the meter between one 10 ms buffer
            // and the next (the needles swing for most of each half second).
            const DWORD start = GetTickCount();
            // 441 stereo frames, 10 ms at 44100 Hz.
            std::vector<float> pcm(441 * 2);
            Image before = CaptureScreen(w.meter);
            int block = 0;
            while (GetTickCount() - start < 1500) {
                // Blocks 0 to 49 carry the -10 dB level, 50 to 99 the +3 dB one, and so on in
                // turn.
                const double level = (block / 50) % 2 ? 0.561021 : 0.125597;  // +3 dB / -10 dB, 0.5 s each
                for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(level);
                filter.flt->Process(pcm.data(), 441, 0);
                ++block;
                Sleep(10);
                Image now = CaptureScreen(w.meter);
                if (now.px != before.px) ++seen.screenChanges;
                // Each capture is compared with the one just before it, so a needle at rest adds
                // nothing to the count.
                before = std::move(now);
            }
            // Measured again because the last pass can run beyond 1500 ms, and the rate below is
            // worked out from the real time.
            seen.changeMs = GetTickCount() - start;
            // Hold +3 dB on the left, -10 dB on the right for the capture.
            filter.FeedSteady(0.561021, 0.125597);
            Sleep(150);
            seen.moving = CaptureWindow(w.meter);

            // Keyboard on the frame's trackbar.
            SendMessageW(w.slider, TBM_SETPOS, TRUE, 34);
            SendMessageW(w.slider, WM_KEYDOWN, VK_RIGHT, 0);
            SendMessageW(w.slider, WM_KEYUP, VK_RIGHT, 0);
            filter.prop->GetAdjust(&seen.adjustAfterKeys);
            seen.labelAfterKeys = WindowTextA(w.label);

            // A stream load posts notice 100 to the page.
            LARGE_INTEGER zero = {};
            // Save left the stream's position behind the data it wrote, so Load needs it moved
            // back to the start.
            pSaved->Seek(zero, STREAM_SEEK_SET, nullptr);
            filter.persist->Load(pSaved);
            Sleep(150);
            seen.sliderAfterLoad = static_cast<int>(SendMessageW(w.slider, TBM_GETPOS, 0, 0));
            seen.labelAfterLoad = WindowTextA(w.label);

            // The handles are noted while the frame is open, to be tested for being dead once it
            // has closed.
            seen.image = reinterpret_cast<HGDIOBJ>(SendMessageW(w.meter, STM_GETIMAGE, IMAGE_BITMAP, 0));
            seen.windows[0] = w.page;
            seen.windows[1] = w.meter;
            seen.windows[2] = w.slider;
            seen.windows[3] = w.label;
            // Posted and not sent, so the callback can return without waiting for the frame to
            // close.
            PostMessageW(w.frame, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        CHECK(hr == S_OK);
        // If no frame was found, the checks below would only judge initial values.
        REQUIRE(seen.found);
        CHECK(seen.firstLabel == "Adjust: 0.0 dB");
        CHECK(seen.firstSlider == 0);

        const double zeroDb[2] = {0.397172, 0.199058};
        CheckPicture(seen.zeroDb, panel, face, zeroDb);
        CHECK(seen.zeroDb.At(147, 39) == kBlack);
        // -6 dB stands at -10 degrees: from the right pivot at (290, 170) the tip lies 24 px left
        // and 137 px up.
        CHECK(BlackNear(seen.zeroDb, 266, 33, 1));  // -6 dB on the right face

        const double held[2] = {0.561021, 0.125597};
        CheckPicture(seen.moving, panel, face, held);
        CHECK(BlackNear(seen.moving, 180, 56, 1));
        // 31 is the tip's x for -10 dB on the left face, and 190 px, a face and a margin, carries
        // it to the right one.
        CHECK(BlackNear(seen.moving, 31 + 190, 49, 1));
        MESSAGE("meter changes on the screen while streaming in the frame: "
                << seen.screenChanges << " in " << seen.changeMs << " ms ("
                << (seen.screenChanges ? double(seen.changeMs) / seen.screenChanges : 0.0) << " ms each)");
        // At least ten changes a second, written without a division: 1500 ms needs 15 or more.
        CHECK(seen.screenChanges * 1000 >= 10 * static_cast<long>(seen.changeMs));

        CHECK(seen.adjustAfterKeys == 3.5);
        CHECK(seen.labelAfterKeys == "Adjust: 3.5 dB");
        CHECK(seen.sliderAfterLoad == -25);
        CHECK(seen.labelAfterLoad == "Adjust: -2.5 dB");

        // The frame is gone and with it every window and the picture.
        REQUIRE(seen.image != nullptr);
        CHECK(GetObjectType(seen.image) == 0);
        for (HWND h : seen.windows) CHECK(!IsWindow(h));

        REQUIRE(seen.screenshot.Valid());
        CHECK(SavePpm(seen.screenshot, "velnor_page_frame.ppm"));
        filter.flt->StopProcessing();
        pSaved->Release();
    }
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}

// Each close of Wine's frame takes about 2 s, so a handful of frames here;
// the page's own window cycles are counted by the hundred elsewhere.
TEST_CASE("frames opened and closed again leave no page window or picture behind") {
    Registered reg;
    Com com;
    {
        Filter filter;
        int leftBehind = 0, seenFrames = 0;
        for (int i = 0; i < 5; ++i) {
            HGDIOBJ image = nullptr;
            HWND windows[2] = {};
            CHECK(RunFrame(filter, [&](const FrameWindows& w) {
                      ++seenFrames;
                      Sleep(60);
                      image = reinterpret_cast<HGDIOBJ>(SendMessageW(w.meter, STM_GETIMAGE, IMAGE_BITMAP, 0));
                      windows[0] = w.page;
                      windows[1] = w.meter;
                      PostMessageW(w.frame, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                  }) == S_OK);
            // A handle still null means the callback never filled it in, and counts as left
            // behind, so a frame that was not seen cannot pass for a clean one.
            leftBehind += image == nullptr || GetObjectType(image) != 0;
            for (HWND h : windows) leftBehind += h == nullptr || IsWindow(h);
        }
        CHECK(seenFrames == 5);
        CHECK(leftBehind == 0);
    }
    CoFreeUnusedLibraries();
    CHECK(ModuleCanUnloadNow() == S_OK);
}
