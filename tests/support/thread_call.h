// One call made on a thread of its own, so that a test can see it wait and
// then return: the thread's state after a wait, and the call's result.
#pragma once

#include <windows.h>
#include <process.h>

#include <functional>
#include <utility>

namespace velnor_test {

class ThreadCall {
public:
    explicit ThreadCall(std::function<HRESULT()> call) : m_call(std::move(call)) {
        m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Run, this, 0, nullptr));
    }
    // A call still waiting when the test ends gets a while to give up first.
    ~ThreadCall() {
        WaitForSingleObject(m_thread, 10000);
        CloseHandle(m_thread);
    }
    ThreadCall(const ThreadCall&) = delete;
    ThreadCall& operator=(const ThreadCall&) = delete;

    // WaitForSingleObject on the thread: WAIT_OBJECT_0 once the call returned.
    DWORD Wait(DWORD ms) const { return WaitForSingleObject(m_thread, ms); }

    HRESULT hr = E_PENDING;  // the call's result, once it returned

private:
    static unsigned __stdcall Run(void* p) {
        auto* self = static_cast<ThreadCall*>(p);
        self->hr = self->m_call();
        return 0;
    }
    std::function<HRESULT()> m_call;
    HANDLE m_thread = nullptr;
};

}  // namespace velnor_test
