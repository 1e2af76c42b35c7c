#include "session/access_hint.h"

namespace tolv {

std::string AccessDeniedName() { return "permission denied"; }

// Without the rule the node belongs to root; udev applies it only to a
// device that appears after it was installed.
std::string AccessDeniedRemedy() {
    return "install the udev rule 70-tolv-update.rules into /etc/udev/rules.d/ and plug the device in again";
}

}  // namespace tolv
