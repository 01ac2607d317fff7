#include "file_window.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "console.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velnor_meter {

namespace {

size_t MappingUnit() {
#ifdef _WIN32
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity;
#else
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? size_t(page) : 4096;
#endif
}

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

#ifdef _WIN32
std::string SystemMessage(DWORD code) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}
#endif

}  // namespace

FileWindow::FileWindow(size_t windowBytes) : m_unit(MappingUnit()) {
    m_windowBytes = RoundUp(windowBytes ? windowBytes : 1, m_unit);
}

FileWindow::~FileWindow() {
    Unmap();
#ifdef _WIN32
    if (m_mapping) CloseHandle(m_mapping);
    if (m_file) CloseHandle(m_file);
#else
    if (m_fd >= 0) close(m_fd);
#endif
}

#ifdef _WIN32

bool FileWindow::Open(const std::string& path, std::string* error) {
    // Shared as the C library's fopen shares: others may write while we read.
    HANDLE f = CreateFileW(velnor_host::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    LARGE_INTEGER size{};
    if (f == INVALID_HANDLE_VALUE || !GetFileSizeEx(f, &size)) {
        *error = "cannot open: " + SystemMessage(GetLastError());
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        return false;
    }
    m_file = f;
    m_size = uint64_t(size.QuadPart);
    // An empty file cannot be mapped; it has nothing to view either.
    if (m_size > 0) m_mapping = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    return true;
}

// The mapping fixes the file's length while it lasts: Windows refuses to cut
// a mapped file, so the size read at opening holds.
bool FileWindow::StillHolds(uint64_t end) { return end <= m_size; }

bool FileWindow::Map(uint64_t start, size_t length) {
    if (!m_mapping) return false;
    void* p = MapViewOfFile(m_mapping, FILE_MAP_READ, DWORD(start >> 32), DWORD(start), length);
    m_base = static_cast<const uint8_t*>(p);
    return p != nullptr;
}

void FileWindow::Unmap() {
    if (m_base) UnmapViewOfFile(m_base);
    m_base = nullptr;
    m_length = 0;
}

#else

bool FileWindow::Open(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    m_fd = fd;
    // Not a regular file (a folder, a pipe): nothing to map, and the header
    // walk finds no bytes.
    m_size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    return true;
}

// A mapped page that the file no longer holds faults the process (SIGBUS):
// a file cut while it is metered is caught here, before it is mapped, as a
// read error.
bool FileWindow::StillHolds(uint64_t end) {
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return false;
    if (uint64_t(st.st_size) < m_size) m_size = uint64_t(st.st_size);
    return end <= m_size;
}

bool FileWindow::Map(uint64_t start, size_t length) {
    // Populated at once: one call enters the whole window's pages instead of
    // a fault for every few of them.
#ifdef MAP_POPULATE
    const int flags = MAP_SHARED | MAP_POPULATE;
#else
    const int flags = MAP_SHARED;
#endif
    void* p = mmap(nullptr, length, PROT_READ, flags, m_fd, off_t(start));
    if (p == MAP_FAILED) return false;
    m_base = static_cast<const uint8_t*>(p);
    return true;
}

void FileWindow::Unmap() {
    if (m_base) munmap(const_cast<uint8_t*>(m_base), m_length);
    m_base = nullptr;
    m_length = 0;
}

#endif

const uint8_t* FileWindow::View(uint64_t offset, size_t n) {
    if (offset > m_size || n > m_size - offset) return nullptr;
    if (m_base && offset >= m_start && offset + n <= m_start + m_length) return m_base + (offset - m_start);
    Unmap();
    if (!StillHolds(offset + n)) return nullptr;
    const uint64_t start = offset / m_unit * m_unit;
    const size_t lead = size_t(offset - start);
    size_t length = n + lead > m_windowBytes ? RoundUp(n + lead, m_unit) : m_windowBytes;
    if (length > m_size - start) length = size_t(m_size - start);
    if (!Map(start, length)) return nullptr;
    m_start = start;
    m_length = length;
    return m_base + lead;
}

bool WindowSource::Read(uint64_t offset, void* buffer, size_t n) const {
    if (n == 0) return offset <= m_window.Size();
    const uint8_t* p = m_window.View(offset, n);
    if (!p) return false;
    std::memcpy(buffer, p, n);
    return true;
}

}  // namespace velnor_meter
