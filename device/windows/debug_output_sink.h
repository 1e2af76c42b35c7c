// Diagnostics of the window program: the debugger's output, as the system's
// own tools read it (OutputDebugStringW). Nothing is shown to the user.
#pragma once

#include "device/diagnostics.h"

namespace tolv::win {

class DebugOutputSink final : public DiagnosticSink {
public:
    void Write(const std::string& text) override;
};

}  // namespace tolv::win
