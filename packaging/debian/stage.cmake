# Run by CPack between staging the package's files and packing them. Its archive writer gives
# every entry the time in SOURCE_DATE_EPOCH, which from here on is the build's date whenever
# cpack runs. Installing made the directories through the umask: they get the modes a
# package's directories have.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KORVEL_SOURCE_DATE_EPOCH})

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
