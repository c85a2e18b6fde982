# Run by cpack once it has made a package: the members of the .deb (an ar
# archive) are written again in their order, with the owner, mode and time
# ar's deterministic mode gives every member, so that the builder's umask,
# which cpack lets into their modes, does not reach the package.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(members_dir "${deb}.members")
  file(REMOVE_RECURSE "${members_dir}")
  file(MAKE_DIRECTORY "${members_dir}")
  execute_process(COMMAND "${CPACK_ZORVID_AR}" t "${deb}" OUTPUT_VARIABLE members RESULT_VARIABLE listed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${CPACK_ZORVID_AR}" x "${deb}" WORKING_DIRECTORY "${members_dir}" RESULT_VARIABLE taken)
  string(REPLACE "\n" ";" members "${members}")
  if(NOT listed EQUAL 0 OR NOT taken EQUAL 0 OR NOT members STREQUAL "debian-binary;control.tar.gz;data.tar.gz")
    message(FATAL_ERROR "unexpected package ${deb}: ${members}")
  endif()
  file(REMOVE "${deb}")
  execute_process(COMMAND "${CPACK_ZORVID_AR}" rcD "${deb}" ${members} WORKING_DIRECTORY "${members_dir}"
                  RESULT_VARIABLE made)
  file(REMOVE_RECURSE "${members_dir}")
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "cannot write ${deb} again")
  endif()
endforeach()
