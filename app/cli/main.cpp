#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/cli/cli.h"
#include "app/cli/console.h"

int main(int argc, char** argv) {
    const auto console = tolv::cli::MakeSystemConsole();
    tolv::cli::CliEnvironment environment;
    environment.console = console.get();
    const int code = tolv::cli::RunCli(argc, argv, std::cout, std::cerr, environment);
    std::cout.flush();
    std::cerr.flush();
    // A connection monitor may still sit in a blocking read; it is abandoned
    // with the process rather than woken, so leave without running the
    // destructors of what it uses.
    std::_Exit(code);
}
