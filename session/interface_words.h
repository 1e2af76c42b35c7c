// What the search made of each HID interface, in the words a person reads
// and the codes a script reads, the same for every front end.
#pragma once

#include <string>

#include "device/chid.h"
#include "device/hid_platform.h"

namespace tolv {

// A row of `list`: "accepted", "cannot open: permission denied (...)".
std::string VerdictText(const InterfaceSurvey& row);
// Its code in JSON: "accepted", "cannot_open".
std::string VerdictCode(InterfaceVerdict verdict);
// The words for an interface that cannot be opened; empty when there is
// nothing to say (it went away between listing and opening).
std::string CannotOpenText(const std::string& path, const SystemError& error);

}  // namespace tolv
