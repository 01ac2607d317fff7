// Velnor's property page live in a window of the player's own, and the one
// way the player is asked to stop: the window closed, or Ctrl+C.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <ocidl.h>

#include <string>

#include "win_owners.h"

namespace velnor_host {

// The message the graph posts its events to the window with.
constexpr UINT kMsgGraphEvent = WM_APP + 1;

// Set by a closed window or a console break; the event wakes the main loop.
void InitQuitSignal();
bool QuitRequested();
void RequestQuit();
HANDLE QuitEvent();

class HostedPage {
public:
    ~HostedPage() { Close(); }

    // The first page Velnor names (whichever form), activated in a new frame window.
    HRESULT Open(IUnknown* velnor, IPropertyPageSite* site, const std::wstring& title);
    // The page lets go of Velnor and the site here, before the graph goes.
    void Close();

    HWND Frame() const { return m_frame; }
    HWND PageWindow() const { return m_frame ? GetWindow(m_frame, GW_CHILD) : nullptr; }

private:
    HRESULT CreatePage(IUnknown* velnor, IPropertyPageSite* site);
    SIZE PageSize();

    ComPtr<IPropertyPage> m_page;
    HWND m_frame = nullptr;
    bool m_active = false;
};

}  // namespace velnor_host
