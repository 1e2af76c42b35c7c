/*
 * Converts text with two calls per direction, one to measure and one to fill a string of that
 * size; the error text lookup ends in the same UTF-16 to UTF-8 step.
 */
#include "device/windows/win_text.h"

#include <windows.h>

#include <cstddef>

namespace tolv::win {

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The explicit byte count keeps a terminator out of n: the two UTF-8 bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string SystemMessage(unsigned long code) {
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the system writes a pointer into text, hence the cast of its address.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message;
    if (n != 0 && text != nullptr) message.assign(text, n);
    // The system allocated the text; it is ours to release.
    if (text != nullptr) LocalFree(text);
    // "Access is denied.\r\n" loses its last two characters here.
    while (!message.empty() &&
           (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n' || message.back() == L'\t')) {
        message.pop_back();
    }
    return Narrow(message);
}

}  // namespace tolv::win
