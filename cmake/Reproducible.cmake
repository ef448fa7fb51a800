# Builds that give the same bytes from the same sources, wherever and whenever they are made.

# The compiler writes source and build paths into the debug information (which the build ID
# hashes, so even a stripped binary would differ) and into __FILE__: name them relative to the
# source tree and the build tree instead. The build tree's map comes last so that it wins for a
# build tree inside the sources. Debug builds, which are never packaged, keep the full paths.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
                    "$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")

# The one date of the build, for whatever records one: SOURCE_DATE_EPOCH when it is given, else
# the last commit's date, else a fixed date (a source tree outside git).
set(KORVEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(KORVEL_SOURCE_DATE_EPOCH STREQUAL "")
  set(git_status 1)
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    RESULT_VARIABLE git_status
                    OUTPUT_VARIABLE KORVEL_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT git_status EQUAL 0 OR KORVEL_SOURCE_DATE_EPOCH STREQUAL "")
    set(KORVEL_SOURCE_DATE_EPOCH 1798243200) # 2026-12-26 00:00:00 UTC
  endif()
endif()
if(NOT KORVEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds since 1970-01-01, not '${KORVEL_SOURCE_DATE_EPOCH}'")
endif()
# string(TIMESTAMP) takes it from here.
set(ENV{SOURCE_DATE_EPOCH} ${KORVEL_SOURCE_DATE_EPOCH})
