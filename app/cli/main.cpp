#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/cli/cli.h"

int main(int argc, char** argv) {
    tolv::cli::Terminal terminal;
    terminal.stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    const int code = tolv::cli::RunCli(argc, argv, std::cout, std::cerr, terminal);
    std::cout.flush();
    std::cerr.flush();
    // A connection monitor may still sit in a blocking read; it is abandoned
    // with the process rather than woken, so leave without running the
    // destructors of what it uses.
    std::_Exit(code);
}
