// Texts between our UTF-8 and the system's UTF-16: every Windows piece (the
// HID backend, the window host, the programs) speaks to the system through
// these, so none of them needs another's headers for it.
#pragma once

#include <string>

namespace tolv::win {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The system's text for an error code, in UTF-8, trailing white space
// removed; empty when the system has none.
std::string SystemMessage(unsigned long code);

}  // namespace tolv::win
