# Read by cpack before it makes a package: every time stamp in it is the
# newest changelog entry's, unless SOURCE_DATE_EPOCH was set outside.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ZORVID_SOURCE_DATE_EPOCH}")
endif()
# The version and the commit of the build being packaged, as its last build
# worked them out (cmake/version.cmake), rather than as they were when the
# tree was configured.
if(NOT EXISTS "${CPACK_ZORVID_VERSION_VARS}")
  message(FATAL_ERROR "zorvid: build the tree before packaging it (no ${CPACK_ZORVID_VERSION_VARS})")
endif()
include("${CPACK_ZORVID_VERSION_VARS}")
set(CPACK_PACKAGE_VERSION "${ZORVID_FULL_VERSION}")
set(CPACK_ZORVID_REVISION "${ZORVID_REVISION}")
