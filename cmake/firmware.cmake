# The firmware images are placeholders made at build time by a deterministic
# generator, then compiled into the program. The generator must run on the
# build machine, so it is built with the host compiler even when the program
# itself is cross-compiled.
set(TOLV_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
set(TOLV_FIRMWARE_SOURCE ${TOLV_FIRMWARE_DIR}/firmware_images.cpp)

if(CMAKE_CROSSCOMPILING)
  find_program(TOLV_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(_gen ${CMAKE_BINARY_DIR}/host/gen_firmware)
  add_custom_command(
    OUTPUT ${_gen}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${TOLV_HOST_CXX} -std=c++20 -O2 -o ${_gen} ${CMAKE_SOURCE_DIR}/tools/gen_firmware.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_firmware.cpp
    COMMENT "Building the firmware generator for the build machine")
  set(_gen_dep ${_gen})
else()
  add_executable(gen_firmware tools/gen_firmware.cpp)
  set_target_properties(gen_firmware PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  set(_gen $<TARGET_FILE:gen_firmware>)
  set(_gen_dep gen_firmware)
endif()

add_custom_command(
  OUTPUT ${TOLV_FIRMWARE_SOURCE}
  COMMAND ${_gen} ${TOLV_FIRMWARE_DIR}
  DEPENDS ${_gen_dep}
  COMMENT "Generating the placeholder firmware images")

add_library(tolv_firmware STATIC ${TOLV_FIRMWARE_SOURCE})
target_include_directories(tolv_firmware PUBLIC ${CMAKE_SOURCE_DIR})
