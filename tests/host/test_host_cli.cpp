// velnor-host's command line and the errors it gives before any graph exists.
#include <doctest.h>

#include "host_run_support.h"

using namespace host_test;

TEST_CASE("--help lists the options and exits 0; a bad command line exits 2") {
    // This runs the real program, so it also checks the streams: help must arrive on standard
    // output, while the errors below must arrive on standard error.
    HostRun help = RunHost({L"--help"});
    CHECK(help.exitCode == 0);
    for (const char* opt : {"Usage: velnor-host", "--adjust DB", "--loop", "--snapshots DIR", "--readout",
                            "--no-window", "--form dshow|dmo|mft", "Exit codes", "0  done", "1  the graph could not be built",
                            "2  bad command line", "3  file not found", "4  not a WAV file",
                            "5  Velnor not registered"})
        CHECK_MESSAGE(Has(help.out, opt), opt);

    struct Row {
        int line;
        std::vector<std::wstring> args;
        const char* message;
    };
    // Each row carries its own source line, which CAPTURE prints, so a failure inside the shared
    // loop points at the row that caused it.
    const Row rows[] = {
        {__LINE__, {L"--frobnicate"}, "unknown option '--frobnicate'"},
        {__LINE__, {L"--adjust", L"loud"}, "--adjust needs a number of dB"},
        {__LINE__, {L"--no-window", L"--snapshots", L"x"}, "cannot go with --no-window"},
        {__LINE__, {L"a.wav", L"b.wav"}, "only one file"},
        {__LINE__, {L"--form", L"mf", L"a.wav"}, "--form is dshow, dmo or mft, not 'mf'"},
        // The session plays to the sample-grabber sink: there is no DirectSound to choose.
        {__LINE__, {L"--form", L"mft", L"--renderer", L"dsound", L"a.wav"},
         "--renderer dsound goes with --form dshow or dmo"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        HostRun run = RunHost(r.args);
        CHECK(run.exitCode == 2);
        CHECK_MESSAGE(Has(run.err, r.message), run.err);
    }
}

TEST_CASE("a missing file exits 3 and names the file") {
    // The folder exists and only the file is missing. The spaces in the name also test the
    // quoting: split into several arguments, it would be a bad command line and exit 2 instead of
    // 3.
    const std::wstring path = ScratchDir(L"missing") + L"\\no such file.wav";
    HostRun run = RunHost({L"--no-window", path});
    CHECK(run.exitCode == 3);
    CHECK_MESSAGE(Has(run.err, "file not found"), run.err);
    CHECK_MESSAGE(Has(run.err, "no such file.wav"), run.err);
}

TEST_CASE("unsupported files exit 4, say what they are and what is supported") {
    const std::wstring dir = ScratchDir(L"unsupported");
    struct Row {
        int line;
        const wchar_t* name;
        uint16_t tag, channels, bits;
        const char* says;
    };
    const Row rows[] = {
        {__LINE__, L"pcm12.wav", 1, 2, 12, "12-bit PCM, 2 channels"},
        {__LINE__, L"surround.wav", 1, 6, 16, "16-bit PCM, 6 channels"},
        {__LINE__, L"adpcm.wav", 2, 2, 4, "format tag 0x0002"},
        {__LINE__, L"double.wav", 3, 2, 64, "64-bit float"},
    };
    for (const Row& r : rows) {
        CAPTURE(r.line);
        const std::wstring path = dir + L"\\" + r.name;
        REQUIRE(WriteRawWav(path, r.tag, r.channels, 44100, r.bits, 4800));
        HostRun run = RunHost({L"--no-window", path});
        CHECK(run.exitCode == 4);
        CHECK_MESSAGE(Has(run.err, r.says), run.err);
        // The list of supported formats must follow whatever was wrong with the file, so a change
        // to that list in the host has to be made here too.
        CHECK_MESSAGE(Has(run.err, "supported are 8, 16, 24 or 32-bit PCM or 32-bit IEEE float, plain or extensible, 1 or 2 channels"), run.err);
        DeleteFileW(path.c_str());
    }
    // Not a WAV file at all.
    const std::wstring text = dir + L"\\notes.wav";
    HANDLE h = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put;
    // The text is exactly 25 characters long, so its terminating zero is not written.
    WriteFile(h, "just some text, not audio", 25, &put, nullptr);
    CloseHandle(h);
    HostRun run = RunHost({L"--no-window", text});
    CHECK(run.exitCode == 4);
    CHECK_MESSAGE(Has(run.err, "not a RIFF/WAVE file"), run.err);
    DeleteFileW(text.c_str());
    // A header cut off inside its format chunk.
    const std::wstring cut = dir + L"\\cut.wav";
    REQUIRE(WriteRawWav(cut, 1, 2, 44100, 16, 0));
    // OPEN_EXISTING keeps the header just written; CREATE_ALWAYS would empty the file.
    h = CreateFileW(cut.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // In the usual layout the format chunk's contents start at byte 20, so 30 bytes leave only 10
    // of its 16.
    SetFilePointer(h, 30, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    CloseHandle(h);
    run = RunHost({L"--no-window", cut});
    CHECK(run.exitCode == 4);
    // Only the exit code and the file's name are fixed here, not the wording of the reason.
    CHECK_MESSAGE(Has(run.err, "cut.wav: "), run.err);
    DeleteFileW(cut.c_str());
    // RemoveDirectoryW removes only an empty folder, so every file has to be deleted first.
    RemoveDirectoryW(dir.c_str());
}
