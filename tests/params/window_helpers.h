// Real hidden windows and the WM_COMMAND notices posted to them.
#pragma once

#include <windows.h>

#include <vector>

struct PostedCommand {
    HWND hwnd;
    WPARAM wParam;
    LPARAM lParam;
};

inline HWND MakeHiddenWindow() {
    return CreateWindowExA(0, "STATIC", "notice sink", 0, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Every WM_COMMAND waiting in this thread's queue, in posting order.
inline std::vector<PostedCommand> TakePostedCommands() {
    std::vector<PostedCommand> out;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
        out.push_back({msg.hwnd, msg.wParam, msg.lParam});
    }
    return out;
}
