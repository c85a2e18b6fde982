# Run by cpack once the package's files are staged, before it packs them:
# every directory gets mode 0755, whatever the builder's umask let mkdir give
# it (files get their modes from the install rules, which set them whole).
file(GLOB_RECURSE zorvid_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS zorvid_staged)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                      WORLD_EXECUTE)
  endif()
endforeach()
