#include "session/access_hint.h"

namespace tolv {

std::string AccessDeniedName() { return "access denied"; }

// Windows has no device permissions to set right. It refuses a read/write
// open when another program has the device open without sharing it, and
// always for a collection it keeps for itself (a keyboard or a mouse).
std::string AccessDeniedRemedy() {
    return "another program has the device open, or Windows keeps this collection for itself; close other "
           "programs that use the device and try again";
}

}  // namespace tolv
