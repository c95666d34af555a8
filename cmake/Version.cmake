# The version every program reports: the project's, from one place.
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in"
               "${CMAKE_BINARY_DIR}/generated/lumvex_version.h" @ONLY)
add_library(lumvex_version INTERFACE)
target_include_directories(lumvex_version INTERFACE "${CMAKE_BINARY_DIR}/generated")
