# lumvex-legacy: the same sources built a second time for 32-bit x86, in
# build/legacy, its tests named with the prefix "legacy.".
include(cmake/CrossBuild.cmake)

set(_i386_packages g++-12-multilib libsdl2-dev:i386 libpng-dev:i386 libgtest-dev:i386
    libbenchmark-dev:i386 libhwy-dev:i386 libx11-dev:i386 libwayland-dev:i386
    libdecor-0-dev:i386 libxkbcommon-dev:i386)
set(_i386_libs libSDL2.so libpng.so libgtest.a libbenchmark.so libhwy.so libX11.so
    libwayland-client.so libdecor-0.so libxkbcommon.so)

set(_m32_missing "")
try_compile(_m32_works
  SOURCE_FROM_CONTENT m32.cpp "#include <cstdio>\nint main() { std::puts(\"\"); }\n"
  COMPILE_DEFINITIONS -m32
  LINK_OPTIONS -m32
  OUTPUT_VARIABLE _m32_log)
if(NOT _m32_works)
  set(_m32_missing "a working g++ -m32")
endif()
lumvex_require_libraries("The 32-bit x86 build (lumvex-legacy)" LUMVEX_LEGACY
  i386 i386-linux-gnu "${_i386_libs}" "${_i386_packages}" ${_m32_missing})

lumvex_cross_build(legacy i386-linux-gnu legacy.
  -DLUMVEX_PROGRAM_SUFFIX=-legacy
  -DLUMVEX_PROGRAM_DIR=${LUMVEX_PROGRAM_DIR})
