/*
 * Joins the system's console and stdout to RunCli and returns its exit code.
 */
#include <iostream>

#include "app/cli/cli.h"
#include "app/cli/console.h"

int main(int argc, char** argv) {
    const auto console = tolv::cli::MakeSystemConsole();
    const auto out = tolv::cli::MakeSystemStdout();
    tolv::cli::CliEnvironment environment;
    environment.console = console.get();
    // Holds `out` by reference, so `out` must live until RunCli has returned.
    environment.outputError = [&out] { return out->WriteError(); };
    const int code = tolv::cli::RunCli(argc, argv, out->Stream(), std::cerr, environment);
    std::cerr.flush();
    // Every command has joined its connection monitors by now.
    return code;
}
