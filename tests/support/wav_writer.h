// Generated WAV files for graphs that read a file: deterministic PCM, fmt
// chunks of the plain and the extensible kind, and the RIFF file around them
// in a temporary folder of this test program's own.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <doctest.h>

#include "wav_bytes.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velnor_test {

inline std::wstring TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring dir = std::wstring(base) + L"velnor-filter-tests-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Deterministic test audio: a sine per channel with a slow ramp, so both
// channels differ and the meter has something to follow.
inline std::vector<uint8_t> MakePcm16(int channels, int rate, int frames) {
    std::vector<uint8_t> bytes(size_t(frames) * channels * 2);
    uint32_t noise = 12345;
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            noise = noise * 1664525u + 1013904223u;
            double amp = (c == 0 ? 0.6 : 0.3) * (0.5 + 0.5 * double(i) / frames);
            double v = amp * std::sin(2.0 * 3.14159265358979 * (c == 0 ? 440.0 : 97.0) * i / rate);
            int s = int(v * 32767.0) + int(noise >> 29) - 4;
            int16_t x = int16_t(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
            std::memcpy(&bytes[(size_t(i) * channels + c) * 2], &x, 2);
        }
    }
    return bytes;
}

// A file of these bytes in the folder above; its path.
inline std::wstring WriteTempFile(const std::wstring& name, const std::vector<uint8_t>& bytes) {
    const std::wstring path = TempDir() + L"\\" + name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(h != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(h);
    REQUIRE(written == bytes.size());
    return path;
}

// A RIFF WAVE file with the given fmt chunk and data.
inline std::wstring WriteWav(const std::wstring& name, const std::vector<uint8_t>& fmt,
                             const std::vector<uint8_t>& data) {
    std::vector<uint8_t> chunks;
    meter_test::PutChunk(chunks, "fmt ", fmt.size(), fmt);
    meter_test::PutChunk(chunks, "data", data.size(), data);
    return WriteTempFile(name, meter_test::RiffWave(chunks));
}

inline std::vector<uint8_t> FmtChunk(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX w = {};
    w.wFormatTag = tag;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    w.nBlockAlign = WORD(channels * bits / 8);
    w.nAvgBytesPerSec = w.nBlockAlign * rate;
    std::vector<uint8_t> v(16);
    std::memcpy(v.data(), &w, 16);
    return v;
}

inline std::vector<uint8_t> FmtExtensible(WORD channels, DWORD rate, WORD bits, const GUID& sub) {
    WAVEFORMATEXTENSIBLE w = {};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = WORD(channels * bits / 8);
    w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * rate;
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = bits;
    w.dwChannelMask = channels == 1 ? 4 : 3;
    w.SubFormat = sub;
    std::vector<uint8_t> v(sizeof w);
    std::memcpy(v.data(), &w, sizeof w);
    return v;
}

}  // namespace velnor_test
