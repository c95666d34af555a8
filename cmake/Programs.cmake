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

# A build for another architecture runs its tests under the emulator, and only the test
# programs of LUMVEX_EMULATED_TESTS: those of the renderer and the frames tool, which need
# no display server (the others are not built there). They run with the first CPU of
# LUMVEX_EMULATED_CPUS; those of LUMVEX_EMULATED_VECTOR_TESTS, which try every SIMD
# target the CPU has, with each of the others too.
set(LUMVEX_EMULATED_CPUS ":" CACHE STRING "QEMU_CPU settings the emulated tests run with")
set(LUMVEX_EMULATED_TESTS render_tests batch_tracer_tests frames_tool_tests tracer_replay_tests)
set(LUMVEX_EMULATED_VECTOR_TESTS batch_tracer_tests tracer_replay_tests)

# lumvex_emulated_runs(CPUS PREFIX PREFIXES ENVIRONMENTS): for each entry "NAME:CPU" of
# CPUS, the tests' name prefix PREFIX NAME. and their environment QEMU_CPU=CPU, which
# every emulated program a test starts reads too; ":" stands for the emulator's default
# CPU, with the prefix PREFIX and no environment ("-" in ENVIRONMENTS).
function(lumvex_emulated_runs cpus prefix prefixes_var environments_var)
  set(prefixes "")
  set(environments "")
  foreach(entry IN LISTS cpus)
    string(REGEX REPLACE ":.*" "" name "${entry}")
    string(REGEX REPLACE "^[^:]*:" "" cpu "${entry}")
    if(name)
      string(APPEND name ".")
    endif()
    list(APPEND prefixes "${prefix}${name}")
    if(cpu)
      list(APPEND environments "QEMU_CPU=${cpu}")
    else()
      list(APPEND environments "-")
    endif()
  endforeach()
  set(${prefixes_var} "${prefixes}" PARENT_SCOPE)
  set(${environments_var} "${environments}" PARENT_SCOPE)
endfunction()

# The tests of `target`, run under the emulator once for each entry of CPUS.
function(lumvex_gtest_emulated target cpus prefix)
  lumvex_emulated_runs("${cpus}" "${prefix}" prefixes environments)
  foreach(name environment IN ZIP_LISTS prefixes environments)
    if(environment STREQUAL "-")
      set(environment "")
    endif()
    _lumvex_discover(${target} "${name}" "${environment}")
  endforeach()
endfunction()

function(lumvex_gtest target)
  if(NOT CMAKE_CROSSCOMPILING)
    _lumvex_discover(${target} "${LUMVEX_TEST_PREFIX}" "${LUMVEX_SANITIZER_ENV}")
  elseif(target IN_LIST LUMVEX_EMULATED_VECTOR_TESTS)
    lumvex_gtest_emulated(${target} "${LUMVEX_EMULATED_CPUS}" "${LUMVEX_TEST_PREFIX}")
  elseif(target IN_LIST LUMVEX_EMULATED_TESTS)
    list(GET LUMVEX_EMULATED_CPUS 0 cpu)
    lumvex_gtest_emulated(${target} "${cpu}" "${LUMVEX_TEST_PREFIX}")
  else()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(_lumvex_discover target prefix environment)
  set(properties "")
  if(environment)
    set(properties PROPERTIES ENVIRONMENT "${environment}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60 ${properties})
endfunction()
