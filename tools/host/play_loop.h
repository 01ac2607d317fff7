// Running the built player in real time: the readout every 100 ms on the
// stream's clock, snapshots of the window, the page's messages, looping,
// the run-on after the end, and the player's own events.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "host_options.h"
#include "hosted_page.h"
#include "playback.h"
#include "player.h"
#include "snapshots.h"

namespace velnor_host {

class PlayLoop {
public:
    PlayLoop(Player& player, HostedPage& page, const HostOptions& o);
    // Runs the player until the end, --duration, a quit or a failure; the
    // exit code says which failed.
    int Play(const std::string& shownName);

    double PlayedSeconds() const { return Now(); }
    int Loops() const { return m_loops; }
    int Frames() const { return m_snapshots ? m_snapshots->Frames() : 0; }

private:
    double Now() const;
    DWORD WaitMs(double now) const;
    void PumpMessages();
    bool HandleEvents();  // false when the player says the run is over
    bool PlayAgain();
    double StreamSeconds(double wall);
    void Readout(double now);
    bool Step();  // one wake-up; false when the run is over

    Player& m_p;
    HostedPage& m_page;
    const HostOptions& m_o;
    std::unique_ptr<Snapshots> m_snapshots;
    EndOfFile m_tail;
    LARGE_INTEGER m_freq{}, m_t0{};
    LONGLONG m_duration = 0;  // of the file, 100 ns units
    HANDLE m_waits[2] = {};   // the player's event, the quit event
    double m_nextReadout = 0.1;
    int m_loops = 0;
    int m_code = kExitOk;
};

}  // namespace velnor_host
