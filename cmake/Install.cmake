# What `cmake --install` puts where: GNUInstallDirs folders under CMAKE_INSTALL_PREFIX
# (and DESTDIR), in two components, which are also the two Debian packages:
# - lumvex: this build's programs, their manual pages, the desktop menu entry, the icons
#   and the AppStream metadata;
# - legacy: the 32-bit x86 programs and their manual pages.
include(GNUInstallDirs)
set(LUMVEX_INSTALL_RULES ON)
find_program(LUMVEX_SCDOC scdoc REQUIRED)
find_program(LUMVEX_GZIP gzip REQUIRED)

# TODO: the project has no address of its own yet; example.org stands in for it. The
# AppStream id is derived from it and must not change once released, so settle both
# before the first public release.
set(LUMVEX_HOMEPAGE "https://lumvex.example.org/")
set(LUMVEX_APP_ID "org.example.lumvex")
set(LUMVEX_MAINTAINER "lumvex developers <lumvex@example.org>")
set(LUMVEX_ICON_NAME "lumvex")
# The release's date, for the manual pages, the AppStream release and the changelog.
set(LUMVEX_RELEASE_EPOCH 1797897600)

set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${LUMVEX_RELEASE_EPOCH})
string(TIMESTAMP LUMVEX_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP LUMVEX_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")

set(_data "${CMAKE_BINARY_DIR}/data")
set(_generated "")

# The frame log's header, for the manual page: the column names from their one definition,
# in its order (each row of the table begins with its quoted name).
file(STRINGS "${PROJECT_SOURCE_DIR}/common/framelogformat.h" _columns
     REGEX "^    {\"[a-z_]+\", Kind::")
list(TRANSFORM _columns REPLACE "^    {\"([a-z_]+)\".*" "\\1")
list(JOIN _columns "," LUMVEX_LOG_HEADER)
if(NOT LUMVEX_LOG_HEADER MATCHES "^frame,")
  message(FATAL_ERROR "no frame log columns found in common/framelogformat.h")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/common/framelogformat.h")

# Manual pages. Every lumvex package holds the chart tool, for every architecture.
set(_pages lumvex lumvex-frames lumvex-chart)
foreach(page IN LISTS _pages)
  configure_file("${PROJECT_SOURCE_DIR}/docs/${page}.1.scd.in" "${_data}/${page}.1.scd" @ONLY)
  add_custom_command(
    OUTPUT "${_data}/${page}.1.gz"
    COMMAND "${CMAKE_COMMAND}" "-DSCDOC=${LUMVEX_SCDOC}" "-DGZIP=${LUMVEX_GZIP}"
            "-DINPUT=${_data}/${page}.1.scd" "-DOUTPUT=${_data}/${page}.1.gz"
            "-DEPOCH=${LUMVEX_RELEASE_EPOCH}" -P "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
    DEPENDS "${_data}/${page}.1.scd" "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
    COMMENT "Writing the manual page ${page}(1)"
    VERBATIM)
  list(APPEND _generated "${_data}/${page}.1.gz")
endforeach()

# Icons in the sizes desktops ask for most.
foreach(side 48 64 128 256)
  set(_png "${_data}/icons/${side}x${side}/${LUMVEX_ICON_NAME}.png")
  lumvex_render_icon("${_png}" ${side} png)
  list(APPEND _generated "${_png}")
  install(FILES "${_png}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${side}x${side}/apps"
          COMPONENT lumvex)
endforeach()

configure_file("${PROJECT_SOURCE_DIR}/data/lumvex.desktop.in"
               "${_data}/${LUMVEX_APP_ID}.desktop" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/data/lumvex.metainfo.xml.in"
               "${_data}/${LUMVEX_APP_ID}.metainfo.xml" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/data/changelog.in" "${_data}/changelog" @ONLY)
add_custom_command(
  OUTPUT "${_data}/changelog.gz"
  COMMAND "${LUMVEX_GZIP}" -9nkf "${_data}/changelog"
  DEPENDS "${_data}/changelog"
  VERBATIM)
list(APPEND _generated "${_data}/changelog.gz")
add_custom_target(lumvex_data ALL DEPENDS ${_generated})

install(TARGETS lumvex lumvex-frames lumvex-chart RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
        COMPONENT lumvex)
install(FILES "${_data}/lumvex.1.gz" "${_data}/lumvex-frames.1.gz" "${_data}/lumvex-chart.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT lumvex)
install(FILES "${_data}/${LUMVEX_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT lumvex)
install(FILES "${_data}/${LUMVEX_APP_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT lumvex)

# Each package's copyright and changelog, where Debian keeps them.
set(_components lumvex)
if(LUMVEX_LEGACY)
  list(APPEND _components legacy)
endif()
foreach(component IN LISTS _components)
  set(_package lumvex)
  if(component STREQUAL "legacy")
    set(_package lumvex-legacy)
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/data/copyright" "${_data}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}" COMPONENT ${component})
endforeach()

if(LUMVEX_LEGACY)
  # The legacy build's programs, built beside this build's. install(PROGRAMS) knows
  # nothing of stripping, which install(TARGETS) does when asked (cmake --install
  # --strip, and the packages): do the same here.
  foreach(program lumvex-legacy lumvex-frames-legacy)
    install(PROGRAMS "${LUMVEX_PROGRAM_DIR}/${program}" DESTINATION "${CMAKE_INSTALL_BINDIR}"
            COMPONENT legacy)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                    execute_process(COMMAND \"${CMAKE_STRIP}\"
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
                  endif()"
            COMPONENT legacy)
  endforeach()
  # The same manual pages serve both builds, a copy in each package: lumvex-legacy is for
  # 32-bit systems, where the lumvex package (64-bit) cannot be installed for its pages.
  foreach(page lumvex lumvex-frames)
    install(FILES "${_data}/${page}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
            RENAME "${page}-legacy.1.gz" COMPONENT legacy)
  endforeach()
endif()
