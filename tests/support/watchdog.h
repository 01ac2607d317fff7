// A hang would hang the whole test program, and CTest with it: past its
// limit the watchdog ends the process with exit code 3 and a message saying
// what was waited for.
#pragma once

#include <windows.h>

#include <process.h>

#include <cstdio>

namespace velnor_test {

class Watchdog {
public:
    Watchdog(DWORD ms, const char* what) : m_limit(ms), m_what(what) {
        m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Watch, this, 0, nullptr));
    }
    ~Watchdog() {
        SetEvent(m_done);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_done);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static unsigned __stdcall Watch(void* p) {
        auto* w = static_cast<Watchdog*>(p);
        if (WaitForSingleObject(w->m_done, w->m_limit) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "watchdog: %s\n", w->m_what);
            std::fflush(stderr);
            // Not ExitProcess: the stuck threads hold locks that DLL detach
            // code might want.
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    HANDLE m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_thread;
    DWORD m_limit;
    const char* m_what;
};

}  // namespace velnor_test
