# cmake -DSCDOC=PROGRAM -DGZIP=PROGRAM -DINPUT=PAGE.scd -DOUTPUT=PAGE.gz -DEPOCH=SECONDS
#       -P ManPage.cmake
# Turns a manual page from scdoc's source into roff, dated EPOCH, and compresses it as
# Debian wants (gzip -9n: best compression, no name or time stamp inside).
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}.roff"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
execute_process(COMMAND "${GZIP}" -9n -c "${OUTPUT}.roff" OUTPUT_FILE "${OUTPUT}.part"
                RESULT_VARIABLE status)
file(REMOVE "${OUTPUT}.roff")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
