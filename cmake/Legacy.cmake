# lumvex-legacy: the same sources built a second time for 32-bit x86, in a
# build tree of its own under this one, driven from this build. Its tests
# join this build's CTest run, named with the prefix "legacy.".
include(ExternalProject)

set(_i386_packages g++-multilib libsdl2-dev:i386 libpng-dev:i386 libgtest-dev:i386
    libbenchmark-dev:i386 libhwy-dev:i386 libx11-dev:i386 libwayland-dev:i386
    libdecor-0-dev:i386)
set(_i386_libs libSDL2.so libpng.so libgtest.a libbenchmark.so libhwy.so libX11.so
    libwayland-client.so libdecor-0.so)

set(_missing "")
foreach(lib IN LISTS _i386_libs)
  if(NOT EXISTS "/usr/lib/i386-linux-gnu/${lib}")
    list(APPEND _missing "${lib}")
  endif()
endforeach()
if(NOT _missing)
  try_compile(_m32_works
    SOURCE_FROM_CONTENT m32.cpp "#include <cstdio>\nint main() { std::puts(\"\"); }\n"
    COMPILE_DEFINITIONS -m32
    LINK_OPTIONS -m32
    OUTPUT_VARIABLE _m32_log)
  if(NOT _m32_works)
    set(_missing "a working g++ -m32")
  endif()
endif()
if(_missing)
  list(JOIN _i386_packages " " _packages)
  list(JOIN _missing ", " _missing)
  message(FATAL_ERROR
    "The 32-bit x86 build (lumvex-legacy) cannot find ${_missing}: install the Debian "
    "packages ${_packages} (after 'dpkg --add-architecture i386'; ./scripts/deps does "
    "both), or configure with -DLUMVEX_LEGACY=OFF.")
endif()

set(LUMVEX_LEGACY_DIR "${CMAKE_BINARY_DIR}/legacy")
ExternalProject_Add(legacy
  SOURCE_DIR "${CMAKE_SOURCE_DIR}"
  BINARY_DIR "${LUMVEX_LEGACY_DIR}"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i386-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DLUMVEX_LEGACY=OFF
    -DLUMVEX_WERROR=${LUMVEX_WERROR}
    -DLUMVEX_SANITIZE=${LUMVEX_SANITIZE}
    -DLUMVEX_PROGRAM_SUFFIX=-legacy
    -DLUMVEX_PROGRAM_DIR=${LUMVEX_PROGRAM_DIR}
    -DLUMVEX_TEST_PREFIX=legacy.
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

# Run the legacy tree's tests as part of this tree's.
file(WRITE "${CMAKE_BINARY_DIR}/legacy-tests.cmake"
     "if(EXISTS \"${LUMVEX_LEGACY_DIR}/CTestTestfile.cmake\")\n"
     "  subdirs(\"${LUMVEX_LEGACY_DIR}\")\n"
     "endif()\n")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY
             TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/legacy-tests.cmake")
