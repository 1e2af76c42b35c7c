// Exit codes a script can rely on, the same for every program: the command
// line, the windows (a usage error) and whatever comes next. Their own
// header: the commands return them and the front doors pass them on, and
// neither needs the other for it.
#pragma once

namespace tolv {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUpToDate = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

}  // namespace tolv
