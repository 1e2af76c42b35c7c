# The firmware images the programs carry: the maker's own (TOLV_FIRMWARE_DIR)
# or, without it, placeholders of the right sizes made at build time by a
# deterministic generator (tools/gen_firmware.cpp), which runs on the build
# machine.
#
# Linux compiles the images into the program as arrays. Windows carries them
# as "BIN" resources of the program's own module (tolv_add_firmware_resources
# puts them into an executable), found with the resource calls at run time;
# each image's bytes are then in the .exe once. Either way the size and
# SHA-256 of every image, and a second SHA-256 that binds them to the image's
# ID, are recorded at build time and compiled in, so the download can tell
# that the bytes it is about to send are the ones the program was built with
# for that ID.

# Image IDs and the sizes the catalogue gives them.
set(TOLV_FIRMWARE_IMAGES 142:5964 143:5964 144:28672 145:28672 147:28672 148:28672 150:28672 152:28672)
set(TOLV_FIRMWARE_IDS)
foreach(_image IN LISTS TOLV_FIRMWARE_IMAGES)
  string(REPLACE ":" ";" _image "${_image}")
  list(GET _image 0 _id)
  list(APPEND TOLV_FIRMWARE_IDS ${_id})
endforeach()

set(TOLV_FIRMWARE_DIR "" CACHE PATH
    "Folder of the maker's firmware images, image_<ID>.bin for the IDs 142 143 144 145 147 148 150 152; empty: placeholders")
option(TOLV_ALLOW_PLACEHOLDER_FIRMWARE "Allow the placeholder images with a real vendor ID (a lab build)" OFF)

# What the generator writes and what the build derives from the images.
set(TOLV_FIRMWARE_GEN_DIR ${CMAKE_BINARY_DIR}/firmware)

if(TOLV_FIRMWARE_DIR)
  get_filename_component(TOLV_FIRMWARE_IMAGE_DIR "${TOLV_FIRMWARE_DIR}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${TOLV_FIRMWARE_IMAGE_DIR}")
    message(FATAL_ERROR "TOLV_FIRMWARE_DIR: ${TOLV_FIRMWARE_IMAGE_DIR} is not a folder")
  endif()
  # Every problem at once, so a maker fixes the folder in one go.
  set(_problems "")
  foreach(_image IN LISTS TOLV_FIRMWARE_IMAGES)
    string(REPLACE ":" ";" _image "${_image}")
    list(GET _image 0 _id)
    list(GET _image 1 _want)
    set(_file ${TOLV_FIRMWARE_IMAGE_DIR}/image_${_id}.bin)
    if(NOT EXISTS "${_file}" OR IS_DIRECTORY "${_file}")
      string(APPEND _problems "\n  image_${_id}.bin is missing (it must have ${_want} bytes)")
      continue()
    endif()
    file(SIZE "${_file}" _size)
    if(NOT _size EQUAL _want)
      string(APPEND _problems "\n  image_${_id}.bin has ${_size} bytes; it must have ${_want} bytes")
    endif()
    # A changed image is checked again before the next build.
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_file}")
  endforeach()
  if(_problems)
    message(FATAL_ERROR "TOLV_FIRMWARE_DIR: the images in ${TOLV_FIRMWARE_IMAGE_DIR} are not the ones the "
                        "catalogue needs:${_problems}")
  endif()
  set(TOLV_MAKERS_FIRMWARE true)
else()
  set(TOLV_FIRMWARE_IMAGE_DIR ${TOLV_FIRMWARE_GEN_DIR})
  set(TOLV_MAKERS_FIRMWARE false)
  # The placeholders are no firmware: a build for a real vendor ID would
  # send them to real devices.
  math(EXPR _vid "${TOLV_VENDOR_ID}")
  math(EXPR _placeholder_vid "${TOLV_PLACEHOLDER_VENDOR_ID}")
  if(NOT _vid EQUAL _placeholder_vid AND NOT TOLV_ALLOW_PLACEHOLDER_FIRMWARE)
    message(FATAL_ERROR
      "TOLV_VENDOR_ID is ${TOLV_VENDOR_ID}, a real vendor ID, but TOLV_FIRMWARE_DIR is not set: the programs "
      "would carry the placeholder firmware images and send them to real devices. Set "
      "-DTOLV_FIRMWARE_DIR=<folder with image_142.bin ... image_152.bin> to build with your own images, or "
      "-DTOLV_ALLOW_PLACEHOLDER_FIRMWARE=ON for a lab build with the placeholders.")
  endif()
endif()
if(TOLV_MAKERS_FIRMWARE)
  message(STATUS "Firmware images: the maker's, from ${TOLV_FIRMWARE_IMAGE_DIR}")
else()
  message(STATUS "Firmware images: the placeholders, made at build time in ${TOLV_FIRMWARE_IMAGE_DIR}")
endif()

set(TOLV_FIRMWARE_BINS)
foreach(_id IN LISTS TOLV_FIRMWARE_IDS)
  list(APPEND TOLV_FIRMWARE_BINS ${TOLV_FIRMWARE_IMAGE_DIR}/image_${_id}.bin)
endforeach()

if(NOT TOLV_MAKERS_FIRMWARE)
  include(${CMAKE_CURRENT_LIST_DIR}/host_tool.cmake)
  tolv_host_tool(gen_firmware tools/gen_firmware.cpp)
  add_custom_command(
    OUTPUT ${TOLV_FIRMWARE_BINS}
    COMMAND ${gen_firmware_COMMAND} ${TOLV_FIRMWARE_GEN_DIR} ${TOLV_FIRMWARE_IMAGES}
    DEPENDS ${gen_firmware_DEPENDS}
    COMMENT "Generating the placeholder firmware images")
endif()

# The sizes and digests, recorded from the files by CMake itself, and on
# Linux the bytes as arrays.
if(WIN32)
  set(_arrays OFF)
else()
  set(_arrays ON)
endif()
set(TOLV_FIRMWARE_SOURCE ${TOLV_FIRMWARE_GEN_DIR}/firmware_images.cpp)
string(REPLACE ";" "," _ids "${TOLV_FIRMWARE_IDS}")
add_custom_command(
  OUTPUT ${TOLV_FIRMWARE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DIMAGE_DIR=${TOLV_FIRMWARE_IMAGE_DIR} -DIDS=${_ids} -DARRAYS=${_arrays}
          -DOUTPUT=${TOLV_FIRMWARE_SOURCE} -P ${CMAKE_CURRENT_LIST_DIR}/firmware_source.cmake
  DEPENDS ${TOLV_FIRMWARE_BINS} ${CMAKE_CURRENT_LIST_DIR}/firmware_source.cmake
  COMMENT "Recording the firmware images' sizes and SHA-256 digests"
  VERBATIM)
add_custom_target(tolv_firmware_files DEPENDS ${TOLV_FIRMWARE_SOURCE} ${TOLV_FIRMWARE_BINS})

if(WIN32)
  add_library(tolv_firmware STATIC update/windows/image_lookup_resources.cpp update/image_binding.cpp update/sha256.cpp
              ${TOLV_FIRMWARE_SOURCE})
  # The resource script names the images by absolute path, in language 1033.
  set(TOLV_FIRMWARE_RC ${TOLV_FIRMWARE_GEN_DIR}/firmware.rc)
  set(_rc "// Generated by CMake (cmake/firmware.cmake); do not edit.\nLANGUAGE 9, 1\n")
  foreach(_id IN LISTS TOLV_FIRMWARE_IDS)
    string(APPEND _rc "${_id} BIN \"${TOLV_FIRMWARE_IMAGE_DIR}/image_${_id}.bin\"\n")
  endforeach()
  file(GENERATE OUTPUT ${TOLV_FIRMWARE_RC} CONTENT "${_rc}")
  set_source_files_properties(${TOLV_FIRMWARE_RC} PROPERTIES GENERATED TRUE
                              OBJECT_DEPENDS "${TOLV_FIRMWARE_BINS}")
else()
  add_library(tolv_firmware STATIC update/image_lookup_embedded.cpp update/image_binding.cpp update/sha256.cpp
              ${TOLV_FIRMWARE_SOURCE})
endif()
add_dependencies(tolv_firmware tolv_firmware_files)
target_include_directories(tolv_firmware PUBLIC ${CMAKE_SOURCE_DIR})

# Puts the firmware images into a Windows executable as resources (a no-op
# elsewhere). A program whose own resource script includes firmware.rc does
# not call it.
function(tolv_add_firmware_resources target)
  if(WIN32)
    target_sources(${target} PRIVATE ${TOLV_FIRMWARE_RC})
    add_dependencies(${target} tolv_firmware_files)
    # A source's properties belong to a directory: in the target's own, the
    # script must also be rebuilt when an image changes in place (a maker's
    # folder written again), not only when the script itself does.
    set_property(SOURCE ${TOLV_FIRMWARE_RC} TARGET_DIRECTORY ${target} PROPERTY GENERATED TRUE)
    set_property(SOURCE ${TOLV_FIRMWARE_RC} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
                 ${TOLV_FIRMWARE_BINS})
  endif()
endfunction()

# Writes the images a build carries back out, as the program's own lookup
# finds them, with the digests it recorded: how tests/firmware_dir_test.sh
# sees what a build with a given folder of images carries. Built only when
# asked for.
add_executable(firmware_readback EXCLUDE_FROM_ALL tests/firmware_readback.cpp)
target_link_libraries(firmware_readback PRIVATE tolv_firmware)
tolv_add_firmware_resources(firmware_readback)
