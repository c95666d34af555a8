# The same sources built for 64-bit ARM (arm64) with Debian's cross compiler, in
# build/arm64, its programs named as this build's. Its tests run under qemu's user-mode
# emulator, named with the prefix "arm64.", once per CPU of LUMVEX_ARM64_CPUS.
include(cmake/CrossBuild.cmake)

set(_arm64_packages g++-12-aarch64-linux-gnu qemu-user libsdl2-dev:arm64 libpng-dev:arm64
    libgtest-dev:arm64 libbenchmark-dev:arm64 libhwy-dev:arm64 libx11-dev:arm64
    libwayland-dev:arm64 libdecor-0-dev:arm64 libxkbcommon-dev:arm64 libcairo2-dev:arm64)
set(_arm64_libs libSDL2.so libpng.so libgtest.a libbenchmark.so libhwy.so libX11.so
    libwayland-client.so libdecor-0.so libxkbcommon.so libcairo.so)
find_program(LUMVEX_AARCH64_CXX aarch64-linux-gnu-g++-12)
find_program(LUMVEX_QEMU_AARCH64 qemu-aarch64)
set(_arm64_tools "")
if(NOT LUMVEX_AARCH64_CXX)
  list(APPEND _arm64_tools aarch64-linux-gnu-g++-12)
endif()
if(NOT LUMVEX_QEMU_AARCH64)
  list(APPEND _arm64_tools qemu-aarch64)
endif()
lumvex_require_libraries("The 64-bit ARM build" LUMVEX_ARM64 arm64 aarch64-linux-gnu
  "${_arm64_libs}" "${_arm64_packages}" ${_arm64_tools})

# The CPUs the tests run with (see lumvex_emulated_runs): qemu's default CPU, with SVE2,
# SVE and NEON, SVE's vectors 512 bits long; then 128-bit and 256-bit vectors, where
# Highway's fixed-length targets SVE2_128 and SVE_256 run too.
set(LUMVEX_ARM64_CPUS ":" "sve128:max,sve128=on" "sve256:max,sve256=on")
string(REPLACE ";" "|" _cpus "${LUMVEX_ARM64_CPUS}")
lumvex_cross_build(arm64 aarch64-linux-gnu arm64. -DLUMVEX_EMULATED_CPUS:STRING=${_cpus})
set(LUMVEX_ARM64_DIR "${CMAKE_BINARY_DIR}/arm64")
