# Header-only libraries from Debian's packages, for a cross build: the
# packages install for the build machine only, and pointing a Windows build
# at /usr/include would let the host's C library headers shadow mingw's. So
# each library's own folder is linked into a folder of the build tree, and
# that folder alone goes on the include path.
function(tolv_host_header_library target folder)
  if(TARGET ${target})
    return()
  endif()
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing (scripts/install-deps installs it)")
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/host-headers/${folder})
  file(MAKE_DIRECTORY ${_dir})
  file(CREATE_LINK /usr/include/${folder} ${_dir}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_dir})
endfunction()

if(CMAKE_CROSSCOMPILING)
  tolv_host_header_library(CLI11::CLI11 CLI)
  tolv_host_header_library(nlohmann_json::nlohmann_json nlohmann)
endif()
