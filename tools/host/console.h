// What the player says: the readout and notes on standard output, failures
// on standard error, both flushed at once so they interleave as they happen.
#pragma once

#include <windows.h>

#include <string>

namespace velnor_host {

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "velnor-host: ..." on standard error.
void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string HrText(HRESULT hr);  // "0x80040154"
std::string Utf8(const std::wstring& w);
std::wstring Wide(const std::string& s);

}  // namespace velnor_host
