# The Debian packages, one for each install component (cmake/Install.cmake), made by
# CPack's DEB generator: scripts/package runs it. Each package's Depends come from
# dpkg-shlibdeps on its programs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumvex)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The lumvex developers")
set(CPACK_PACKAGE_CONTACT "${LUMVEX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lumvex)
if(LUMVEX_LEGACY)
  list(APPEND CPACK_COMPONENTS_ALL legacy)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMVEX_HOMEPAGE}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Descriptions: the synopsis, then the text; CPack indents it as the control file wants.
# No semicolons: CMake would take them for list separators.
set(_about "A render thread traces an animated fly-through of an endless grid of
octahedral shapes, entirely in software, into a frame buffer of 200 x 100
pixels. The window shows each frame scaled to its size, and its title gives
the average frame rate. Where no desktop is reachable, lumvex draws in the
text terminal. lumvex-frames renders the same frames, byte for byte, into
files. lumvex can log every frame and write its figures, and lumvex-chart
compares logged runs in one picture.")
set(CPACK_DEBIAN_LUMVEX_DESCRIPTION
    "frame-buffer test: a fly-through traced in software\n${_about}")
set(CPACK_DEBIAN_LUMVEX_PACKAGE_NAME lumvex)
# On a Wayland compositor that draws no window decorations (weston, GNOME), libdecor's plugin
# draws the title bar, which shows the frame rate, and the close button.
set(CPACK_DEBIAN_LUMVEX_PACKAGE_RECOMMENDS libdecor-0-plugin-1-cairo)
set(CPACK_DEBIAN_LEGACY_PACKAGE_RECOMMENDS libdecor-0-plugin-1-cairo)

set(CPACK_DEBIAN_LEGACY_DESCRIPTION
    "frame-buffer test: a fly-through traced in software (32-bit x86)\n${_about}

This package holds the programs built for 32-bit x86, as lumvex-legacy and
lumvex-frames-legacy, with their manual pages.")
set(CPACK_DEBIAN_LEGACY_PACKAGE_NAME lumvex-legacy)
set(CPACK_DEBIAN_LEGACY_PACKAGE_ARCHITECTURE i386)

# A build for another architecture packages its programs for that architecture;
# dpkg-shlibdeps then reads them with that architecture's objdump and finds their
# libraries in its multiarch folders, which it takes from DEB_HOST_ARCH as cpack runs.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_LUMVEX_PACKAGE_ARCHITECTURE arm64)
  set(_cpack_settings "${CMAKE_BINARY_DIR}/CPackSettings.cmake")
  file(WRITE "${_cpack_settings}" "set(ENV{DEB_HOST_ARCH} arm64)\n")
  set(CPACK_PROJECT_CONFIG_FILE "${_cpack_settings}")
endif()

include(CPack)
