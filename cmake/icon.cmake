# The application icon, drawn by tools/gen_icon.cpp: PNGs for the hicolor
# theme and the .ico that the Windows resources compile in. Like the firmware
# generator, it runs on the build machine, so it is built with the host
# compiler even when the programs are cross-compiled.
#
# Gives: TOLV_ICON_DIR (the folder of the outputs), TOLV_ICON_ICO (the .ico),
# TOLV_ICON_PNG_SIZES, and the target tolv_icon that makes them.
set(TOLV_ICON_DIR ${CMAKE_BINARY_DIR}/icon)
set(TOLV_ICON_ICO ${TOLV_ICON_DIR}/Tolv_update.ico)
set(TOLV_ICON_PNG_SIZES 16 24 32 48 64 128 256)

set(_icon_outputs ${TOLV_ICON_ICO})
foreach(_size IN LISTS TOLV_ICON_PNG_SIZES)
  list(APPEND _icon_outputs ${TOLV_ICON_DIR}/tolv-update-${_size}.png)
endforeach()

if(CMAKE_CROSSCOMPILING)
  find_program(TOLV_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(_icon_gen ${CMAKE_BINARY_DIR}/host/gen_icon)
  add_custom_command(
    OUTPUT ${_icon_gen}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${TOLV_HOST_CXX} -std=c++20 -O2 -o ${_icon_gen} ${CMAKE_SOURCE_DIR}/tools/gen_icon.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_icon.cpp
    COMMENT "Building the icon generator for the build machine")
  set(_icon_gen_dep ${_icon_gen})
else()
  add_executable(gen_icon tools/gen_icon.cpp)
  set_target_properties(gen_icon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  set(_icon_gen $<TARGET_FILE:gen_icon>)
  set(_icon_gen_dep gen_icon)
endif()

add_custom_command(
  OUTPUT ${_icon_outputs}
  COMMAND ${_icon_gen} ${TOLV_ICON_DIR}
  DEPENDS ${_icon_gen_dep}
  COMMENT "Drawing the application icon")
add_custom_target(tolv_icon ALL DEPENDS ${_icon_outputs})
