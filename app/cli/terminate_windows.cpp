// What the program says when an exception escapes everything, which ends
// it. The C++ runtime's own words for that name the exception's type, and to
// spell the name it brings a whole symbol demangler (some 45 KB) into a
// program that carries the runtime inside it. Linked into tolv-update.exe
// itself, this definition is the one the runtime's default handler finds,
// so the runtime's is never linked in.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    try {
        if (const std::exception_ptr escaped = std::current_exception()) std::rethrow_exception(escaped);
        std::fputs("tolv-update: stopped without an exception to say why\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolv-update: internal error: %s\n", e.what());
    } catch (...) {
        std::fputs("tolv-update: internal error\n", stderr);
    }
    std::abort();
}

}  // namespace __gnu_cxx
