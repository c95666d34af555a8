# cmake -DINPUT=ICON.bgra -DOUTPUT=FILE.cpp -DSIDE=N -P EmbedIcon.cmake
# Writes the icon's bytes into a C++ source, the program's icon resource (shell/appicon.h).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR expected "${SIDE} * ${SIDE} * 4 * 2")
if(NOT digits EQUAL expected)
  message(FATAL_ERROR "${INPUT} does not hold a ${SIDE} x ${SIDE} icon")
endif()
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.part"
     "// Generated at build time from the frames tool's picture; see cmake/Icon.cmake.\n"
     "#include \"appicon.h\"\n\n"
     "const int32_t kAppIconSide = ${SIDE};\n"
     "const uint8_t kAppIcon[] = {\n    ${bytes}\n};\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
