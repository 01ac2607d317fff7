// A file read through windows mapped from the page cache, read-only: the
// meter takes the samples where the system already holds them instead of
// copying them into a buffer of its own first. Only a window of a few MiB is
// mapped at a time, so memory does not grow with the file and a 32-bit
// process meters files larger than its address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wav_file.h"

namespace velnor_meter {

class FileWindow {
public:
    static constexpr size_t kDefaultWindowBytes = size_t(4) << 20;

    // windowBytes: how much is mapped at once (rounded up to whole mapping
    // units); a view longer than that gets a window of its own length.
    explicit FileWindow(size_t windowBytes = kDefaultWindowBytes);
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    // Opens a UTF-8 path; false, with the system's reason in *error, when it cannot.
    bool Open(const std::string& path, std::string* error);
    uint64_t Size() const { return m_size; }

    // The n bytes at offset, valid until the next call; null when the file,
    // as it is now, does not hold them all or they cannot be mapped.
    const uint8_t* View(uint64_t offset, size_t n);

private:
    bool Map(uint64_t start, size_t length);
    void Unmap();
    bool StillHolds(uint64_t end);

#ifdef _WIN32
    void* m_file = nullptr;
    void* m_mapping = nullptr;
#else
    int m_fd = -1;
#endif
    uint64_t m_size = 0;
    size_t m_unit = 0;         // offsets of mappings are multiples of this
    size_t m_windowBytes = 0;
    const uint8_t* m_base = nullptr;
    uint64_t m_start = 0;      // file offset of m_base
    size_t m_length = 0;
};

// A FileWindow as the header walk reads files.
class WindowSource : public velnor_host::ByteSource {
public:
    explicit WindowSource(FileWindow& w) : m_window(w) {}
    uint64_t Size() const override { return m_window.Size(); }
    bool Read(uint64_t offset, void* buffer, size_t n) const override;

private:
    FileWindow& m_window;
};

}  // namespace velnor_meter
