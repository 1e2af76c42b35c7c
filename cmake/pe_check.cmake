# tolv_check_pe(TARGET console|gui): a test that checks a Windows program
# without running it (scripts/check-pe): format of the build's architecture,
# subsystem, system DLLs only. It runs in every Windows build, including the
# 32-bit one whose programs cannot run here.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOLV_PE_ARCH x64)
else()
  set(TOLV_PE_ARCH x86)
endif()

function(tolv_check_pe target subsystem)
  if(NOT WIN32 OR NOT TOLV_BUILD_TESTS)
    return()
  endif()
  add_test(NAME pe_${target}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-pe ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}> ${TOLV_PE_ARCH}
                   ${subsystem})
  # The crosscompiling emulator must not run the checker.
  set_tests_properties(pe_${target} PROPERTIES LABELS pe)
endfunction()
