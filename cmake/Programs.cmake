# Where the programs land and what they are called. The 32-bit x86 build
# puts its programs, named with a suffix, next to those of the main build.
set(LUMVEX_PROGRAM_SUFFIX "" CACHE STRING "Appended to the name of every program")
set(LUMVEX_PROGRAM_DIR "${CMAKE_BINARY_DIR}/bin" CACHE PATH "Folder the programs are built in")
set(LUMVEX_TEST_PREFIX "" CACHE STRING "Prefix of every test name")

function(lumvex_program target)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${target}${LUMVEX_PROGRAM_SUFFIX}"
    RUNTIME_OUTPUT_DIRECTORY "${LUMVEX_PROGRAM_DIR}")
  # The name the program gives itself in --help and --version, whatever it is started as.
  target_compile_definitions(${target} PRIVATE
    LUMVEX_PROGRAM_NAME="${target}${LUMVEX_PROGRAM_SUFFIX}")
endfunction()

function(lumvex_gtest target)
  set(properties "")
  if(LUMVEX_SANITIZER_ENV)
    set(properties PROPERTIES ENVIRONMENT "${LUMVEX_SANITIZER_ENV}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${LUMVEX_TEST_PREFIX}" DISCOVERY_TIMEOUT 60
                       ${properties})
endfunction()
