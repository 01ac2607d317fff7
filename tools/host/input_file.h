// What the player plays: the user's WAV file, checked before any graph is
// built so that its exit code says what is wrong with it, or the default
// programme written to a temporary file that goes when the player ends.
#pragma once

#include <string>
#include <vector>

#include "host_options.h"

namespace velnor_host {

// Temporary files, deleted when this goes.
class TempFiles {
public:
    ~TempFiles();
    std::wstring Make(const wchar_t* tag);

private:
    std::vector<std::wstring> m_files;
};

struct Input {
    std::wstring path;      // what the source opens
    std::string shownName;  // the user's name for it, or "default programme"
};

// Fills `in` and returns kExitOk, or says what is wrong and returns the exit
// code for it (no file, not WAV or unsupported, the programme not written).
int PrepareInput(const HostOptions& o, TempFiles& temps, Input* in);

}  // namespace velnor_host
