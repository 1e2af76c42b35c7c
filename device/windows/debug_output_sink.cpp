/*
 * Each diagnostic text goes to the debugger as one wide-character line ending in a newline.
 */
#include "device/windows/debug_output_sink.h"

#include <windows.h>

#include "device/windows/win_text.h"

namespace tolv::win {

void DebugOutputSink::Write(const std::string& text) {
    const std::wstring line = Widen(text) + L"\n";
    OutputDebugStringW(line.c_str());
}

}  // namespace tolv::win
