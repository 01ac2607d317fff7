// velnor-host: plays a WAV file through Velnor at real-time pace, in a
// DirectShow graph (its own WAV source -> Velnor -> an audio renderer) or a
// Media Session (the source resolver's source -> Velnor's transform -> a
// sink on the presentation clock), and shows the Velnor property page live,
// hosted in a window of its own. The pieces: the command line
// (host_options), the input (input_file), the forms (player_forms), the
// graph (player_graph, graph_player), the session (mft_session), the window
// (hosted_page), the run (play_loop), the snapshots (snapshots).
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "host_options.h"
#include "hosted_page.h"
#include "input_file.h"
#include "page_site.h"
#include "play_loop.h"
#include "player_forms.h"
#include "programme.h"
#include "snapshots.h"

#ifndef VELNOR_VERSION
#define VELNOR_VERSION "0.0.0"
#endif

using namespace velnor_host;

namespace {

void SayPlayer(Player& p, const HostOptions& o) {
    if (o.file.empty()) Say("%s", ProgrammeLegend().c_str());
    Say("meter: %s\n", MeterFormName(o.form));
    Say("renderer: %s\n", p.RendererName());
    if (o.haveAdjust) p.Prop()->SetAdjust(o.adjustDb);
    double adjust = 0.0;
    p.Prop()->GetAdjust(&adjust);
    Say("adjust: %.1f dB\n", adjust);
}

int OpenWindow(Player& p, HostedPage& page, PageSite& site, const HostOptions& o, const std::string& name) {
    if (o.window) {
        const HRESULT hr = page.Open(p.Velnor(), &site, L"Velnor - " + Wide(name));
        if (FAILED(hr)) {
            Fail("could not show the Velnor property page (%s); without a display, use --no-window",
                 HrText(hr).c_str());
            return kExitFailure;
        }
        p.NotifyWindow(page.Frame());
    }
    if (!o.snapshotDir.empty() && !MakeFolder(Wide(o.snapshotDir))) {
        Fail("cannot create the snapshot folder %s", o.snapshotDir.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// The one place the run is torn down, in order: the player stops, the page
// lets go of Velnor and its site, the player lets go of the rest, and Velnor
// goes last, so that its count shows whether anything leaked a reference.
class Teardown {
public:
    Teardown(Player& p, HostedPage& page, PageSite& site) : m_p(p), m_page(page), m_site(site) {}
    ~Teardown() {
        m_p.Stop();
        m_page.Close();
        m_p.ReleaseAllButVelnor();
        const bool had = m_p.Velnor() != nullptr;
        const ULONG left = m_p.ReleaseVelnor();
        if (had && left != 0)
            Fail("warning: %lu references to Velnor remain after shutdown", static_cast<unsigned long>(left));
        if (m_site.Refs() != 0) Fail("warning: the page kept %ld references to its site", long(m_site.Refs()));
    }

private:
    Player& m_p;
    HostedPage& m_page;
    PageSite& m_site;
};

int Run(const HostOptions& o) {
    TempFiles temps;
    Input in;
    int code = PrepareInput(o, temps, &in);
    if (code != kExitOk) return code;
    PageSite site;
    HostedPage page;
    const std::unique_ptr<Player> player = MakePlayer(o.form);
    double played = 0.0;
    int loops = 0, frames = 0;
    {
        Teardown teardown(*player, page, site);
        code = player->Build(in.path, o);
        if (code != kExitOk) return code;
        SayPlayer(*player, o);
        code = OpenWindow(*player, page, site, o, in.shownName);
        if (code != kExitOk) return code;
        PlayLoop loop(*player, page, o);
        code = loop.Play(in.shownName);
        played = loop.PlayedSeconds();
        loops = loop.Loops();
        frames = loop.Frames();
    }
    if (!o.snapshotDir.empty()) Say("snapshots: %d PNG frames in %s\n", frames, o.snapshotDir.c_str());
    Say("stopped after %.1f s%s\n", played, loops ? (" (" + std::to_string(loops) + " loops)").c_str() : "");
    return code;
}

std::vector<std::string> Arguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace

int main() {
    HostOptions o;
    std::string error;
    if (!ParseHostOptions(Arguments(), &o, &error)) {
        Fail("%s", error.c_str());
        return kExitUsage;
    }
    if (o.help) {
        Say("%s", HostUsage(VELNOR_VERSION).c_str());
        return kExitOk;
    }
    if (o.version) {
        Say("velnor-host %s\n", VELNOR_VERSION);
        return kExitOk;
    }
    InitQuitSignal();
    if (o.window) {
        // The page's slider is a trackbar; the page leaves registering it to its host.
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
        InitCommonControlsEx(&icc);
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        Fail("COM would not start (%s)", HrText(hr).c_str());
        return kExitFailure;
    }
    const int code = Run(o);
    CoFreeUnusedLibraries();
    CoUninitialize();
    return code;
}
