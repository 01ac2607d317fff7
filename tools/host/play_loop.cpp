#include "play_loop.h"

#include <algorithm>

#include "console.h"

namespace velnor_host {

PlayLoop::PlayLoop(Player& player, HostedPage& page, const HostOptions& o) : m_p(player), m_page(page), m_o(o) {
    if (!o.snapshotDir.empty()) m_snapshots.reset(new Snapshots(Wide(o.snapshotDir), o.snapshotIntervalMs));
    QueryPerformanceFrequency(&m_freq);
    QueryPerformanceCounter(&m_t0);
}

double PlayLoop::Now() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart - m_t0.QuadPart) / double(m_freq.QuadPart);
}

// Until the next readout line, snapshot, the end of --duration or the next
// look at the needles after the end; a quarter second when nothing is due.
DWORD PlayLoop::WaitMs(double now) const {
    double next = 1e9;
    if (m_o.readout) next = std::min(next, m_nextReadout);
    if (m_snapshots) next = std::min(next, m_snapshots->Next());
    if (m_o.durationSeconds > 0) next = std::min(next, m_o.durationSeconds);
    if (m_tail.Started()) next = std::min(next, now + EndOfFile::kPollSeconds);
    return next >= 1e8 ? 250 : DWORD(std::max(0.0, (next - now) * 1000.0) + 0.5);
}

void PlayLoop::PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) RequestQuit();
        HWND pw = m_page.PageWindow();
        if (pw && IsDialogMessageW(pw, &msg)) continue;  // keys for the slider
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool PlayLoop::PlayAgain() {
    const bool ok = SUCCEEDED(m_p.PlayAgain());
    ++m_loops;
    return ok;
}

bool PlayLoop::HandleEvents() {
    for (;;) {
        switch (m_p.NextEvent()) {
        case Player::Event::None:
            return true;
        case Player::Event::Failed:
            m_code = kExitFailure;
            return false;
        case Player::Event::Ended:
            if (!m_o.loop || !m_p.CanPlayAgain()) {
                m_tail.Start(Now());
            } else if (!PlayAgain()) {
                Fail("the player would not play again from the start");
                m_code = kExitFailure;
                return false;
            }
            break;
        }
    }
}

// The readout is stamped with the stream's own time, so its times match the
// programme's legend however late Run returned; earlier loops add their length.
// Until a run's start time the clock reads below the stream's zero, where the
// stream still is: a line then must not go back behind the last loop's.
double PlayLoop::StreamSeconds(double wall) {
    const double t = m_p.ClockSeconds();
    if (t > -1e9) return std::max(t, 0.0) + double(m_duration) * m_loops / 1e7;
    // No clock: the stream's position, which stops at the end.
    if (m_tail.Started()) return double(m_duration) / 1e7 + m_tail.Since(wall);
    LONGLONG pos = 0;
    if (!m_p.Position(&pos)) return wall;
    return (double(pos) + double(m_duration) * m_loops) / 1e7;
}

void PlayLoop::Readout(double now) {
    if (!m_o.readout || now < m_nextReadout) return;
    const Levels lv = ReadLevels(m_p.Prop());
    Say("%s", FormatReadoutLine(StreamSeconds(now), lv.left, lv.right).c_str());
    // Keeps the 100 ms grid; a late wake-up skips lines instead of bunching them.
    while (m_nextReadout <= now) m_nextReadout += 0.1;
}

// The wake-up's line and frame are still taken when it ends the run.
bool PlayLoop::Step() {
    const DWORD r = MsgWaitForMultipleObjects(2, m_waits, FALSE, WaitMs(Now()), QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 + 2) PumpMessages();
    bool go = HandleEvents() && !QuitRequested();
    const double now = Now();
    Readout(now);
    if (m_tail.Started() && m_tail.Over(now, ReadLevels(m_p.Prop()))) go = false;
    if (m_snapshots) m_snapshots->Take(m_page.PageWindow(), now);
    return go && !(m_o.durationSeconds > 0 && now >= m_o.durationSeconds);
}

int PlayLoop::Play(const std::string& shownName) {
    const HRESULT hr = m_p.Run();
    QueryPerformanceCounter(&m_t0);
    if (FAILED(hr)) {
        Fail("the player would not run (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    Say("playing %s%s\n", shownName.c_str(), m_o.loop ? " (looping)" : "");
    m_duration = m_p.Duration();
    m_waits[0] = m_p.EventHandle();
    m_waits[1] = QuitEvent();
    while (Step()) {
    }
    return m_code;
}

}  // namespace velnor_host
