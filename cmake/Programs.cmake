# Where the programs land and what they are called. The 32-bit x86 build
# puts its programs, named with a suffix, next to those of the main build.
set(LUMVEX_PROGRAM_SUFFIX "" CACHE STRING "Appended to the name of every program")
set(LUMVEX_PROGRAM_DIR "${CMAKE_BINARY_DIR}/bin" CACHE PATH "Folder the programs are built in")
set(LUMVEX_TEST_PREFIX "" CACHE STRING "Prefix of every test name")
set(LUMVEX_TEST_LABEL "" CACHE STRING
    "The one label of every test of this build, in place of the labels of their kinds (a build driven from another: legacy, arm64)")

# Every test's time limit is a backstop for a test that hangs, well under that of the whole
# run (scripts/test: 600 s, so never above 500 s), and far above what the test takes on two
# loaded cores. A sanitizer's build runs several times slower, and an emulated one slower
# still.
set(_lumvex_longest_timeout 500)
if(LUMVEX_SANITIZE STREQUAL "thread")
  set(_lumvex_time_scale 4)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_lumvex_time_scale 4)
elseif(LUMVEX_SANITIZE)
  set(_lumvex_time_scale 2)
else()
  set(_lumvex_time_scale 1)
endif()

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

# lumvex_gtest(TARGET LABELS LABEL... [TIMEOUT SECONDS] [SLOW REGEX SECONDS]...) and
# lumvex_gtest_emulated(TARGET CPUS PREFIX <the same>): the tests of TARGET, labelled with
# the kinds LABELS (unit, x11, wayland, terminal, packaging, ...), each given SECONDS
# (60 when not said) before CTest stops it. Those whose names match a REGEX of SLOW take
# that pair's seconds instead, and the label slow as well. A REGEX is matched against the
# name without its prefix.
function(lumvex_gtest_emulated target cpus prefix)
  lumvex_emulated_runs("${cpus}" "${prefix}" prefixes environments)
  foreach(name environment IN ZIP_LISTS prefixes environments)
    if(environment STREQUAL "-")
      set(environment "")
    endif()
    _lumvex_discover(${target} "${name}" "${environment}" ${ARGN})
  endforeach()
endfunction()

function(lumvex_gtest target)
  if(NOT CMAKE_CROSSCOMPILING)
    _lumvex_discover(${target} "${LUMVEX_TEST_PREFIX}" "${LUMVEX_SANITIZER_ENV}" ${ARGN})
  elseif(target IN_LIST LUMVEX_EMULATED_VECTOR_TESTS)
    lumvex_gtest_emulated(${target} "${LUMVEX_EMULATED_CPUS}" "${LUMVEX_TEST_PREFIX}" ${ARGN})
  elseif(target IN_LIST LUMVEX_EMULATED_TESTS)
    list(GET LUMVEX_EMULATED_CPUS 0 cpu)
    lumvex_gtest_emulated(${target} "${cpu}" "${LUMVEX_TEST_PREFIX}" ${ARGN})
  else()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(_lumvex_discover target prefix environment)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "TIMEOUT" "LABELS;SLOW")
  if(NOT arg_LABELS)
    message(FATAL_ERROR "The tests of ${target} need the LABELS of their kind")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  set(properties "")
  if(environment)
    set(properties PROPERTIES ENVIRONMENT "${environment}")
  endif()
  string(MAKE_C_IDENTIFIER "${target}_${prefix}" list)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60
                       TEST_LIST ${list}_tests ${properties})
  lumvex_test_properties(${list}_tests "${prefix}" LABELS ${arg_LABELS}
                         TIMEOUT ${arg_TIMEOUT} SLOW ${arg_SLOW})
endfunction()

function(_lumvex_scaled_timeout variable seconds)
  math(EXPR seconds "${seconds} * ${_lumvex_time_scale}")
  if(seconds GREATER _lumvex_longest_timeout)
    set(seconds ${_lumvex_longest_timeout})
  endif()
  set(${variable} ${seconds} PARENT_SCOPE)
endfunction()

# lumvex_test_properties(LIST PREFIX LABELS ... TIMEOUT ... SLOW ...): labels and time
# limits, as for lumvex_gtest, of the tests named in the CTest variable LIST, which the
# tests' discovery sets when CTest runs. The build's own label (LUMVEX_TEST_LABEL) stands
# in for the kinds.
function(lumvex_test_properties list prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "LABELS;SLOW")
  if(LUMVEX_TEST_LABEL)
    set(arg_LABELS ${LUMVEX_TEST_LABEL})
  endif()
  _lumvex_scaled_timeout(timeout ${arg_TIMEOUT})
  string(LENGTH "${prefix}" skip)
  set(text "")
  string(APPEND text "foreach(test IN LISTS ${list})\n"
           "  string(SUBSTRING \"\${test}\" ${skip} -1 name)\n"
           "  set(labels \"${arg_LABELS}\")\n"
           "  set(timeout ${timeout})\n")
  while(arg_SLOW)
    list(POP_FRONT arg_SLOW regex seconds)
    _lumvex_scaled_timeout(seconds ${seconds})
    string(APPEND text "  if(name MATCHES \"${regex}\")\n"
                       "    list(APPEND labels slow)\n"
                       "    set(timeout ${seconds})\n"
                       "  endif()\n")
  endwhile()
  string(APPEND text "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\" "
                     "TIMEOUT \${timeout})\n"
                     "endforeach()\n")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake")
  file(WRITE "${file}" "${text}")
  # After the discovery's own file, which sets the list.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
