# Cross-compiling for Windows with mingw-w64 from Debian; the including file
# sets TOLV_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR. The -posix variant of
# g++ is the one with std::thread (the connection monitor needs it).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TOLV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Each program depends on system DLLs only: the C++ runtime and winpthread
# are linked in. Release programs are stripped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
