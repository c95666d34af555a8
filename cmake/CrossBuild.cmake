# Builds of the same sources for another architecture, each in a build tree of its own
# under this one, driven from this build; their tests join this build's CTest run.
include(ExternalProject)

# lumvex_require_libraries(WHAT OPTION ARCH TRIPLET LIBS PACKAGES [MISSING...]): stops
# with one message naming the Debian packages when a library of LIBS is not in the
# multiarch folder of Debian's architecture ARCH, /usr/lib/TRIPLET, or when MISSING
# names something else that is.
function(lumvex_require_libraries what option arch triplet libs packages)
  set(libdir "/usr/lib/${triplet}")
  set(missing ${ARGN})
  foreach(lib IN LISTS libs)
    if(NOT EXISTS "${libdir}/${lib}")
      list(APPEND missing "${lib}")
    endif()
  endforeach()
  if(missing)
    list(JOIN packages " " packages)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR
      "${what} cannot find ${missing}: install the Debian packages ${packages} (after "
      "'dpkg --add-architecture ${arch}'; ./scripts/deps does both), or configure with "
      "-D${option}=OFF.")
  endif()
endfunction()

# lumvex_cross_build(NAME TOOLCHAIN PREFIX [CMAKE-ARGS...]): the build NAME in
# build/NAME with the toolchain file cmake/TOOLCHAIN.cmake, its tests named PREFIX... and
# labelled NAME alone (ctest -L NAME runs them, -LE NAME leaves them out).
function(lumvex_cross_build name toolchain prefix)
  set(dir "${CMAKE_BINARY_DIR}/${name}")
  ExternalProject_Add(${name}
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${dir}"
    LIST_SEPARATOR "|"
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${toolchain}.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DLUMVEX_LEGACY=OFF
      -DLUMVEX_ARM64=OFF
      -DLUMVEX_WERROR=${LUMVEX_WERROR}
      -DLUMVEX_SANITIZE=${LUMVEX_SANITIZE}
      -DLUMVEX_TEST_PREFIX=${prefix}
      -DLUMVEX_TEST_LABEL=${name}
      ${ARGN}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  # Run the other tree's tests as part of this tree's.
  file(WRITE "${CMAKE_BINARY_DIR}/${name}-tests.cmake"
       "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n"
       "  subdirs(\"${dir}\")\n"
       "endif()\n")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY
               TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/${name}-tests.cmake")
endfunction()
