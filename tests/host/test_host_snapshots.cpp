// The player's frames stand for fixed slots of the run, however late the
// loop wakes: the demo's animation and the window test count on frame k
// showing k intervals.
#include <doctest.h>

#include <windows.h>

#include <string>

#include "snapshots.h"

using namespace velnor_host;

namespace {

std::string Bytes(const std::wstring& file) {
    std::string bytes;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(h);
    return bytes;
}

std::wstring Frame(const std::wstring& dir, int k) {
    wchar_t name[64];
    swprintf(name, 64, L"\\frame-%04d.png", k);
    return dir + name;
}

bool Exists(const std::wstring& file) { return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST_CASE("a late wake-up fills the slots it missed; an early one takes nothing") {
    wchar_t tmp[MAX_PATH];
    REQUIRE(GetTempPathW(MAX_PATH, tmp) > 0);
    const std::wstring dir = std::wstring(tmp) + L"velnor-snapshots-" + std::to_wstring(GetCurrentProcessId());
    REQUIRE(MakeFolder(dir));
    HWND w = CreateWindowExW(0, L"STATIC", L"frame", WS_POPUP | WS_VISIBLE, 0, 0, 64, 32, nullptr, nullptr,
                             nullptr, nullptr);
    REQUIRE(w != nullptr);

    Snapshots shots(dir, 100);
    struct Step {
        double now;
        int frames;  // written so far
    } steps[] = {{0.0, 1}, {0.05, 1}, {0.35, 4}, {0.36, 4}, {0.40, 5}};
    for (const Step& s : steps) {
        shots.Take(w, s.now);
        CHECK_MESSAGE(shots.Frames() == s.frames, s.now);
    }
    for (int k = 0; k < 5; ++k) CHECK_MESSAGE(Exists(Frame(dir, k)), k);
    CHECK_FALSE(Exists(Frame(dir, 5)));
    // The missed slots hold what the late wake-up captured.
    CHECK(!Bytes(Frame(dir, 1)).empty());
    CHECK(Bytes(Frame(dir, 2)) == Bytes(Frame(dir, 1)));
    CHECK(Bytes(Frame(dir, 3)) == Bytes(Frame(dir, 1)));
    CHECK(shots.Next() > 0.40);

    DestroyWindow(w);
    for (int k = 0; k < 5; ++k) DeleteFileW(Frame(dir, k).c_str());
    RemoveDirectoryW(dir.c_str());
}
