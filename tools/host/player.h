// What the run loop and the window drive, whichever form of Velnor meters: a
// DirectShow graph (the filter, or the DMO in its wrapper) or a Media
// Session with the transform. Built, run from the stream's zero, asked for
// its clock and events, played again from the start, and torn down with
// Velnor released last.
#pragma once

#include <windows.h>

#include <string>

#include <velnor/velnor.h>

#include "host_options.h"

namespace velnor_host {

class Player {
public:
    enum class Event { None, Ended, Failed };

    virtual ~Player() = default;

    // Builds everything up to running for the file; the exit code says what
    // failed, and the failure has been reported.
    virtual int Build(const std::wstring& path, const HostOptions& o) = 0;
    // The renderer's line of the console.
    virtual const char* RendererName() const = 0;
    // Velnor as the page attaches to it, and its parameter interface.
    virtual IUnknown* Velnor() const = 0;
    virtual ISfPlugInProp* Prop() const = 0;
    // Wakes the window's message loop when events come; may do nothing.
    virtual void NotifyWindow(HWND) {}

    // Runs from the stream's zero.
    virtual HRESULT Run() = 0;
    // Seconds since the stream's zero on the clock it presents by; below
    // -1e9 when there is no such clock (or it has stopped at the end).
    virtual double ClockSeconds() const = 0;
    // The file's length and where the stream is, 100 ns units; 0 and false
    // when unknown.
    virtual LONGLONG Duration() const = 0;
    virtual bool Position(LONGLONG* at) const = 0;
    // Signalled when events wait.
    virtual HANDLE EventHandle() const = 0;
    // The next waiting event that matters to the run; a failure has been
    // reported.
    virtual Event NextEvent() = 0;
    // Plays again from the start after the end; false when it cannot.
    virtual bool CanPlayAgain() const = 0;
    virtual HRESULT PlayAgain() = 0;

    // Stops the stream where it is (nothing when it never ran).
    virtual void Stop() = 0;
    // Stops and lets go of everything but Velnor.
    virtual void ReleaseAllButVelnor() = 0;
    // Lets go of Velnor and returns the references left on it.
    virtual ULONG ReleaseVelnor() = 0;
};

}  // namespace velnor_host
