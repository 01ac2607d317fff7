// Real hidden windows for the filter's change notices (posted WM_COMMAND
// messages), and collecting those notices from this thread's queue.
#pragma once

#include <windows.h>

#include <vector>

namespace velnor_test {

struct PostedCommand {
    HWND hwnd;
    WPARAM wParam;
    LPARAM lParam;
};

// A plain hidden top-level window; the caller destroys it.
inline HWND MakeHiddenWindow() {
    return CreateWindowExA(0, "STATIC", "notice sink", 0, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Every WM_COMMAND waiting in this thread's queue (for hwnd only, unless
// null), in posting order.
inline std::vector<PostedCommand> TakePostedCommands(HWND hwnd = nullptr) {
    std::vector<PostedCommand> out;
    MSG msg;
    while (PeekMessageA(&msg, hwnd, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
        out.push_back({msg.hwnd, msg.wParam, msg.lParam});
    }
    return out;
}

// A message-only window, destroyed with the scope.
struct NoticeWindow {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    NoticeWindow() = default;
    NoticeWindow(const NoticeWindow&) = delete;
    NoticeWindow& operator=(const NoticeWindow&) = delete;
    ~NoticeWindow() { DestroyWindow(hwnd); }
    // The codes (high words) of the notices waiting for this window under
    // the id, in order.
    std::vector<int> Take(WORD id) {
        std::vector<int> codes;
        for (const PostedCommand& c : TakePostedCommands(hwnd))
            if (LOWORD(c.wParam) == id) codes.push_back(HIWORD(c.wParam));
        return codes;
    }
};

}  // namespace velnor_test
