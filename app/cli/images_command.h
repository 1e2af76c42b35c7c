// `tolv-update images`: the firmware images this program carries, so a maker
// can check a built program against its own files.
#pragma once

#include <ostream>
#include <string>

namespace tolv::cli {

// "the maker's set" or "the placeholder set ...", as --version names it.
std::string FirmwareSetText();

int RunImages(bool json, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
