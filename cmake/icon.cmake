# The application icon, drawn by tools/gen_icon.cpp: PNGs for the hicolor
# theme and the .ico that the Windows resources compile in.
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

include(${CMAKE_CURRENT_LIST_DIR}/host_tool.cmake)
tolv_host_tool(gen_icon tools/gen_icon.cpp)

add_custom_command(
  OUTPUT ${_icon_outputs}
  COMMAND ${gen_icon_COMMAND} ${TOLV_ICON_DIR}
  DEPENDS ${gen_icon_DEPENDS}
  COMMENT "Drawing the application icon")
add_custom_target(tolv_icon ALL DEPENDS ${_icon_outputs})
