// The per-user default as the filter stores it: a key under the IID of
// ISfPlugInProp (lowercase, as the engine spells it). Tests reset it before
// they depend on it, since every engine object writes it when destroyed.
#pragma once

#include <windows.h>

namespace velnor_test {

inline const char* UserDefaultKeyPath() {
    return "Software\\DirectShow\\Presets\\{16a6c30b-231f-4e5d-9c0a-4ba89675face}";
}

inline void DeleteUserDefault() { RegDeleteTreeA(HKEY_CURRENT_USER, UserDefaultKeyPath()); }

}  // namespace velnor_test
