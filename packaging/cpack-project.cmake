# Read by cpack before it makes a package: every time stamp in it is the
# newest changelog entry's, unless SOURCE_DATE_EPOCH was set outside.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ZORVID_SOURCE_DATE_EPOCH}")
endif()
