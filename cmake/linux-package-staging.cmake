# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the package's files are staged and before the .deb is written, so that
# the same commit gives the same .deb in any folder, at any time, under any umask:
#
#   modes   every staged folder 0755: CPack makes them under the build's umask (0700 under 077), and a folder
#           the service's account cannot enter would keep it from running the companion
#   times   SOURCE_DATE_EPOCH, when unset, becomes the time of the commit the tree is at; CPack then writes it as
#           the time of every member of the package and of its archives. Without git history the times stay the
#           build's, and the .deb is reproducible only with SOURCE_DATE_EPOCH given.
#
# Owners (root:root) and the order of the members (sorted by name) CPack fixes itself.

file(GLOB_RECURSE staged_folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(folder IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${staged_folders})
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                       WORLD_EXECUTE)
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
quorvan_default_source_date_epoch("${CPACK_QUORVAN_SOURCE_DIR}" "${CPACK_QUORVAN_GIT}")
