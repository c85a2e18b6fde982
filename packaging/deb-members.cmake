# Run by cpack once it has made a package: the control file gets the field
# Zorvid-Revision, the commit the package was built from (dpkg-query shows
# it), and the members of the .deb (an ar archive) are written again in
# their order, with the owner, mode and time ar's deterministic mode gives
# every member, so that the builder's umask, which cpack lets into their
# modes, does not reach the package.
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
  # The control archive again, its entries in their order, with the owner,
  # modes and time they had.
  set(control_dir "${members_dir}/control")
  file(MAKE_DIRECTORY "${control_dir}")
  execute_process(COMMAND tar -tzf ../control.tar.gz WORKING_DIRECTORY "${control_dir}" OUTPUT_VARIABLE entries
                  RESULT_VARIABLE listed OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND tar -xzpmf ../control.tar.gz WORKING_DIRECTORY "${control_dir}" RESULT_VARIABLE taken)
  if(NOT listed EQUAL 0 OR NOT taken EQUAL 0 OR NOT EXISTS "${control_dir}/control")
    message(FATAL_ERROR "cannot read the control archive of ${deb}")
  endif()
  file(READ "${control_dir}/control" control)
  string(STRIP "${control}" control)
  file(WRITE "${control_dir}/control" "${control}\nZorvid-Revision: ${CPACK_ZORVID_REVISION}\n")
  string(REPLACE "\n" ";" entries "${entries}")
  execute_process(COMMAND tar --format=gnu --no-recursion --owner=root:0 --group=root:0 --numeric-owner
                          "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -cf - ${entries}
                  COMMAND gzip -9n WORKING_DIRECTORY "${control_dir}" OUTPUT_FILE "${members_dir}/control.tar.gz"
                  RESULT_VARIABLE packed)
  file(REMOVE_RECURSE "${control_dir}")
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "cannot write the control archive of ${deb} again")
  endif()
  file(REMOVE "${deb}")
  execute_process(COMMAND "${CPACK_ZORVID_AR}" rcD "${deb}" ${members} WORKING_DIRECTORY "${members_dir}"
                  RESULT_VARIABLE made)
  file(REMOVE_RECURSE "${members_dir}")
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "cannot write ${deb} again")
  endif()
endforeach()
