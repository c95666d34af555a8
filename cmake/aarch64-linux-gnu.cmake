# Toolchain for the 64-bit ARM (arm64) build: Debian's cross compiler (GCC 12, the
# versioned package, which unlike the unversioned one may be installed beside
# gcc-multilib's 32-bit x86 support), linking
# Debian's multiarch arm64 libraries. Programs built here run on this machine
# under qemu's user-mode emulator, which CMake puts before the tests' commands.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
# Libraries and packages of the target only; programs (wayland-scanner, scdoc) are the
# host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (used by some find modules) must look at the arm64 files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
