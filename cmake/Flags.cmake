# Compiler flags shared by every target.
#
# Floating point is part of the output: -ffp-contract=off keeps GCC from
# fusing a*b+c into one rounding wherever FMA is available, and 32-bit x86
# uses SSE arithmetic instead of x87 extended precision.
add_compile_options(-ffp-contract=off -Wall -Wextra -Wpedantic)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR
   (CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND CMAKE_SIZEOF_VOID_P EQUAL 4))
  add_compile_options(-msse2 -mfpmath=sse)
  # Files past 2 GiB (the frames tool's output), and times past 2038. None of the libraries
  # the programs use passes an off_t or a time_t through its interface.
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
if(LUMVEX_WERROR)
  add_compile_options(-Werror)
endif()

# LUMVEX_SANITIZER_ENV: what every test's environment tells the sanitizer, and through it
# every program a test starts: the third-party suppressions, used without a word on
# standard error.
set(LUMVEX_SANITIZER_ENV "")
if(LUMVEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(LUMVEX_SANITIZER_ENV
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/sanitizers/lsan.supp:print_suppressions=0")
elseif(LUMVEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer waits a second at exit while any other thread runs; a program that ends
  # without its display thread, left in a call to a stopped display server, would seem to
  # hang for that second.
  set(LUMVEX_SANITIZER_ENV
      "TSAN_OPTIONS=atexit_sleep_ms=0:suppressions=${CMAKE_CURRENT_LIST_DIR}/sanitizers/tsan.supp")
elseif(NOT LUMVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMVEX_SANITIZE must be empty, 'address' or 'thread'")
endif()
