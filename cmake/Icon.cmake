# The program's icon is its own picture: the centred square of one frame of the
# fly-through, rendered at build time by the frames tool of this build.
set(LUMVEX_ICON_FRAME 5)

# lumvex_render_icon(OUTPUT SIDE FORMAT): the icon, SIDE pixels square, as png or bgra.
function(lumvex_render_icon output side format)
  cmake_path(GET output PARENT_PATH folder)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}"
    COMMAND lumvex-frames --first ${LUMVEX_ICON_FRAME} --square --size ${side}x${side}
            --format ${format} --output "${output}"
    DEPENDS lumvex-frames
    COMMENT "Rendering the ${side} x ${side} icon"
    VERBATIM)
endfunction()
