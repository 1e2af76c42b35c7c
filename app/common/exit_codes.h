// The exit codes, kept where the runner decides them (session/exit_codes.h);
// the programs' front doors include them from here as before.
#pragma once

#include "session/exit_codes.h"
