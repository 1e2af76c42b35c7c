# tolv_host_tool(NAME SOURCE): a generator from tools/ that runs during the
# build, so it must run on the build machine. A native build makes it a
# normal target; a cross build compiles it with the host's own compiler.
# Sets NAME_COMMAND (what to run) and NAME_DEPENDS (what to depend on) in the
# caller's scope.
function(tolv_host_tool name source)
  if(CMAKE_CROSSCOMPILING)
    find_program(TOLV_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
    set(_exe ${CMAKE_BINARY_DIR}/host/${name})
    add_custom_command(
      OUTPUT ${_exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
      COMMAND ${TOLV_HOST_CXX} -std=c++20 -O2 -o ${_exe} ${CMAKE_SOURCE_DIR}/${source}
      DEPENDS ${CMAKE_SOURCE_DIR}/${source}
      COMMENT "Building ${name} for the build machine")
    set(${name}_COMMAND ${_exe} PARENT_SCOPE)
    set(${name}_DEPENDS ${_exe} PARENT_SCOPE)
  else()
    add_executable(${name} ${CMAKE_SOURCE_DIR}/${source})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
    set(${name}_COMMAND $<TARGET_FILE:${name}> PARENT_SCOPE)
    set(${name}_DEPENDS ${name} PARENT_SCOPE)
  endif()
endfunction()
