/*
 * Settles which WAV file is played. For a named file, PrepareInput has the header parsed through
 * FileByteSource and the format judged, then closes its handle and returns an exit code. Without a
 * name it renders the default programme into a temporary file. TempFiles remembers that path and
 * deletes the file on destruction, so it has to outlive playback.
 */
#include "input_file.h"

#include <windows.h>

#include <cwchar>

#include "console.h"
#include "programme.h"
#include "wav_file.h"
#include "win_owners.h"

namespace velnor_host {

namespace {

// Borrows the handle without closing it, so the handle must stay open as long as this object is
// used.
class FileByteSource : public ByteSource {
public:
    explicit FileByteSource(HANDLE h) : m_h(h) {
        LARGE_INTEGER size{};
        GetFileSizeEx(h, &size);
        m_size = uint64_t(size.QuadPart);
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t n) const override {
        // The position travels with each read, so no seek is needed; offset 0x100000010 splits
        // into high part 1 and low part 0x10.
        OVERLAPPED ov{};
        ov.Offset = DWORD(offset);
        ov.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        // A read cut short by the end of the file counts as a failure.
        return ReadFile(m_h, buffer, DWORD(n), &got, &ov) && got == n;
    }

private:
    HANDLE m_h;
    uint64_t m_size = 0;
};

bool WriteAll(HANDLE h, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
        DWORD chunk = n > (1u << 20) ? (1u << 20) : DWORD(n), put = 0;
        // Zero bytes written is a failure too, or the loop would never end. In full chunks,
        // 2,500,000 bytes go out as 1,048,576 twice and then 402,848.
        if (!WriteFile(h, p, chunk, &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

bool WriteProgramme(const std::wstring& path) {
    const std::vector<int16_t> pcm = RenderProgramme(kProgrammeRate);
    const uint32_t bytes = uint32_t(pcm.size() * sizeof(int16_t));
    const std::vector<uint8_t> head = MakePcm16Header(2, kProgrammeRate, bytes);
    // The temporary attribute only asks Windows to favour memory over disk; deletion is left to
    // TempFiles. The handle closes on return, before a source opens the path.
    UniqueHandle h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    return h.Valid() && WriteAll(h.Get(), head.data(), head.size()) && WriteAll(h.Get(), pcm.data(), bytes);
}

// The user's file: there, a WAV file, in a format the player plays.
int CheckUserFile(const std::string& file, const std::wstring& path) {
    UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h.Valid()) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            Fail("file not found: %s", file.c_str());
        else
            Fail("cannot open %s (error %lu)", file.c_str(), static_cast<unsigned long>(err));
        return kExitNoFile;
    }
    FileByteSource src(h.Get());
    WavInfo info;
    const WavParse parsed = ParseWav(src, &info);
    if (parsed != WavParse::Ok) {
        Fail("%s: %s; supported are WAV files with %s", file.c_str(), DescribeParseError(parsed), kSupportedFormats);
        return kExitUnsupported;
    }
    const WavVerdict verdict = JudgeWav(info);
    if (verdict.plan == WavPlan::Unsupported) {
        Fail("%s: unsupported format (%s); supported are %s", file.c_str(), verdict.what.c_str(), kSupportedFormats);
        return kExitUnsupported;
    }
    Say("file: %s (%s)\n", file.c_str(), verdict.what.c_str());
    return kExitOk;
}

}  // namespace

TempFiles::~TempFiles() {
    // Windows refuses to delete a file held open without delete sharing, so readers must have let
    // go by now.
    for (const auto& f : m_files) DeleteFileW(f.c_str());
}

std::wstring TempFiles::Make(const wchar_t* tag) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    wchar_t name[MAX_PATH + 64];
    // GetTempPathW ends its result with a backslash. The process id separates running hosts and
    // the count separates names from this object: the first ends in -0, the second in -1.
    swprintf(name, sizeof name / sizeof name[0], L"%lsvelnor-%ls-%lu-%u.wav", dir, tag, GetCurrentProcessId(),
             unsigned(m_files.size()));
    // Recorded before the file exists, so a partly written one is deleted as well.
    m_files.push_back(name);
    return name;
}

int PrepareInput(const HostOptions& o, TempFiles& temps, Input* in) {
    if (!o.file.empty()) {
        in->path = Wide(o.file);
        in->shownName = o.file;
        return CheckUserFile(o.file, in->path);
    }
    in->path = temps.Make(L"programme");
    in->shownName = "default programme";
    if (!WriteProgramme(in->path)) {
        Fail("could not write the default programme to %s", Utf8(in->path).c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace velnor_host
