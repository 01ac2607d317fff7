/*
 * Opens a WAVE file and hands out its samples in whole frames, raw or as float. Open runs the
 * strict check through a StdioSource, then parses again for the position of the samples and
 * rewinds to them. Seek and the read methods share the stream's position and m_framesRead, which
 * have to move together; any failure is kept in m_readFailed. Reading is meant to follow only an
 * Open that reported no fault.
 */
#include "wav_reader.h"

#include <cerrno>
#include <cstring>

namespace velnor_host {

namespace {

bool SeekTo(std::FILE* f, uint64_t offset) {
#ifdef _WIN32
    // A long has 32 bits on Windows, so plain fseek could not reach offsets past 2 GB.
    return _fseeki64(f, int64_t(offset), SEEK_SET) == 0;
#else
    return fseeko(f, off_t(offset), SEEK_SET) == 0;
#endif
}

uint64_t Tell(std::FILE* f) {
#ifdef _WIN32
    const int64_t p = _ftelli64(f);
#else
    const int64_t p = ftello(f);
#endif
    return p < 0 ? 0 : uint64_t(p);
}

std::FILE* OpenUtf8(const std::string& path) {
#ifdef _WIN32
    // The C library's narrow open takes the ANSI code page; paths arrive as UTF-8.
    std::wstring wide;
    for (size_t i = 0; i < path.size();) {
        const unsigned char c = path[i];
        uint32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        ++i;
        for (; extra > 0 && i < path.size(); --extra, ++i) cp = (cp << 6) | (path[i] & 0x3F);
        // Characters above U+FFFF need two UTF-16 units: F0 9F 98 80 decodes to 0x1F600 and
        // becomes D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            wide += wchar_t(0xD800 + (cp >> 10));
            wide += wchar_t(0xDC00 + (cp & 0x3FF));
        } else {
            wide += wchar_t(cp);
        }
    }
    return _wfopen(wide.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

StdioSource::StdioSource(std::FILE* f) : m_f(f) {
    if (SeekTo(f, 0) && std::fseek(f, 0, SEEK_END) == 0) m_size = Tell(f);
}

bool StdioSource::Read(uint64_t offset, void* buffer, size_t n) const {
    if (offset > m_size || n > m_size - offset) return false;
    // Each read seeks first, so the source does not depend on where the stream stood, but it does
    // leave it moved.
    return SeekTo(m_f, offset) && std::fread(buffer, 1, n, m_f) == n;
}

WavSampleReader::~WavSampleReader() {
    if (m_f) std::fclose(m_f);
}

WavCheck WavSampleReader::Open(const std::string& path) {
    std::FILE* f = OpenUtf8(path);
    if (!f) {
        WavCheck c;
        c.fault = WavFault::CannotRead;
        c.what = std::string("cannot open: ") + std::strerror(errno);
        return c;
    }
    return Open(f);
}

// Takes ownership of f: it is closed by the next Open or the destructor, even when the check
// refuses the file.
WavCheck WavSampleReader::Open(std::FILE* f) {
    if (m_f) std::fclose(m_f);
    m_f = f;
    // Unbuffered: every read is one buffer of frames, straight into the
    // caller's memory, without a second copy through the stream's buffer.
    std::setvbuf(m_f, nullptr, _IONBF, 0);
    StdioSource src(m_f);
    m_check = CheckWav(src);
    if (m_check.fault != WavFault::None) return m_check;
    WavInfo info;
    ParseWav(src, &info);
    m_dataOffset = info.dataOffset;
    // CheckWav has made sure that blockAlign is not 0 and that the declared size is whole frames
    // held by the file, so this divides exactly.
    m_totalFrames = info.declaredDataBytes / m_check.format.blockAlign;
    if (!Rewind()) {
        m_check.fault = WavFault::CannotRead;
        m_check.what = "cannot read the samples";
    }
    return m_check;
}

bool WavSampleReader::Seek(uint64_t frame) {
    // Keeps m_framesRead <= m_totalFrames, without which the subtraction in ReadRaw would wrap.
    if (frame > m_totalFrames) frame = m_totalFrames;
    m_framesRead = frame;
    m_readFailed = !SeekTo(m_f, m_dataOffset + frame * m_check.format.blockAlign);
    return !m_readFailed;
}

uint32_t WavSampleReader::ReadRaw(void* out, uint32_t frames) {
    const uint64_t left = m_totalFrames - m_framesRead;
    if (frames > left) frames = uint32_t(left);
    const size_t ba = m_check.format.blockAlign;
    // Only complete frames count: 20 bytes read with 6-byte frames give 3.
    const size_t got = std::fread(out, 1, size_t(frames) * ba, m_f) / ba;
    if (got < frames) m_readFailed = true;  // the file shrank under us, or an I/O error
    m_framesRead += got;
    return uint32_t(got);
}

uint32_t WavSampleReader::ReadPcm16(int16_t* out, uint32_t frames) {
    // Little-endian samples on little-endian machines (x86): read in place.
    return IsPcm16() ? ReadRaw(out, frames) : 0;
}

uint32_t WavSampleReader::ReadFloat(float* out, uint32_t frames) {
    const SampleEncoding e = m_check.format.encoding;
    if (e == SampleEncoding::Float32) return ReadRaw(out, frames);
    // Sized for the frames asked for, but only those actually read are decoded; the rest of out is
    // left untouched.
    m_raw.resize(size_t(frames) * m_check.format.blockAlign);
    const uint32_t got = ReadRaw(m_raw.data(), frames);
    DecodeToFloat(e, m_raw.data(), size_t(got) * m_check.format.channels, out);
    return got;
}

}  // namespace velnor_host
