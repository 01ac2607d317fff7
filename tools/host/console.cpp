/*
 * Prints formatted text to the two standard streams and converts strings between Windows UTF-16
 * and UTF-8.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>

namespace velnor_host {

void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void Fail(const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("velnor-host: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::string HrText(HRESULT hr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

std::string Utf8(const std::wstring& w) {
    // The conversion call fails on a length of zero, so empty text returns before it.
    if (w.empty()) return std::string();
    // The first call only measures. Given a length rather than -1 it counts no terminator, so n is
    // exactly the size the second call fills.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), &w[0], n);
    return w;
}

}  // namespace velnor_host
