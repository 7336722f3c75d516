# The time written into the packages (the .deb, the MSI) and the signatures, instead of the time of the build.

# Sets the environment's SOURCE_DATE_EPOCH, when unset, to the committer time of the commit SOURCE_DIR is at, read
# with GIT; leaves it unset, and says so, where there is no git or no history (a tree exported without .git).
function(quorvan_default_source_date_epoch source_dir git)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, got '$ENV{SOURCE_DATE_EPOCH}'")
    endif()
    return()
  endif()
  set(epoch "")
  if(git)
    execute_process(COMMAND "${git}" -C "${source_dir}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "SOURCE_DATE_EPOCH is unset and ${source_dir} has no git history: the times written into "
                    "packages and signatures are those of this build, which is then not reproducible; give "
                    "SOURCE_DATE_EPOCH (the commit's time)")
  endif()
endfunction()
