# The version a build carries, and the commit it was built from, so that a
# version names exactly one build. Run at every build (cmake -P, by the
# target zorvid_version), never at configure time: a commit, a checkout or
# a change not committed is seen by the next build without a reconfigure,
# and each file below is written only when its text changes, so that a
# build after a git operation recompiles the one unit that carries the
# version and nothing else.
#   ZORVID_FULL_VERSION  the package's version and the one the program tells
#   ZORVID_REVISION      the commit's full name ("-dirty" after it for a tree
#                        with changes not committed), or "unknown"
# A release is the commit that sets the project's VERSION: the version is
# that, "1.5.0". Every other commit builds as a snapshot after the release it
# follows, "1.5.0+git20261217093000.0123456789ab": the commit's time (UTC)
# and name, so that it sorts after that release, before the next one, and
# with the commits in their order. A tree with changes not committed adds
# ".dirty". The facts come from packaging/revision when it is filled in: git
# archive writes "<commit> <time>" there (a snapshot), and a copy of the
# tree may carry the build tree's file "revision" there, which says
# "<commit> <time> release|snapshot|dirty". Otherwise they come from git, in
# the checkout ZORVID_CHECKOUT (by default the source tree).
#
# Given: ZORVID_SOURCE_DIR, ZORVID_BINARY_DIR, ZORVID_PROJECT_VERSION,
# ZORVID_CHECKOUT (may be empty). Writes into ZORVID_BINARY_DIR:
#   version.cpp        zorvid_version and zorvid_revision (src/version.h)
#   version-vars.cmake the two for the package (debian/rules)
#   revision           the facts, in packaging/revision's form
#   zorvid.8           the man page, from zorvid.8.paths (configure's)
#   changelog          the package's changelog, its top entry this version

if(ZORVID_CHECKOUT STREQUAL "")
  set(ZORVID_CHECKOUT "${ZORVID_SOURCE_DIR}")
endif()
set(_zorvid_src "${ZORVID_CHECKOUT}")
set(_zorvid_rev "")
set(_zorvid_time "")
set(_zorvid_kind "")

find_package(Git QUIET)
file(STRINGS "${ZORVID_SOURCE_DIR}/packaging/revision" _zorvid_file LIMIT_COUNT 1)
if(_zorvid_file MATCHES "^([0-9a-f]+) ([0-9]+)( (release|snapshot|dirty))?$")
  set(_zorvid_rev "${CMAKE_MATCH_1}")
  set(_zorvid_time "${CMAKE_MATCH_2}")
  set(_zorvid_kind "${CMAKE_MATCH_4}")
  if(_zorvid_kind STREQUAL "")
    set(_zorvid_kind snapshot)
  endif()
elseif(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_zorvid_src}" rev-parse --verify HEAD
                  OUTPUT_VARIABLE _zorvid_rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _zorvid_git)
  if(_zorvid_git EQUAL 0)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_zorvid_src}" log -1 --format=%ct HEAD
                    OUTPUT_VARIABLE _zorvid_time OUTPUT_STRIP_TRAILING_WHITESPACE)
    # The version its first parent built: a different one makes this commit the release.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_zorvid_src}" show HEAD^:CMakeLists.txt
                    OUTPUT_VARIABLE _zorvid_parent ERROR_QUIET RESULT_VARIABLE _zorvid_has_parent)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_zorvid_src}" rev-parse --is-shallow-repository
                    OUTPUT_VARIABLE _zorvid_shallow OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_zorvid_kind snapshot)
    # The first commit of all is a release; in a shallow clone, whose
    # parents are cut off, no commit can be told one.
    if(NOT _zorvid_has_parent EQUAL 0)
      if(NOT _zorvid_shallow STREQUAL "true")
        set(_zorvid_kind release)
      endif()
    elseif(_zorvid_parent MATCHES "project\\(zorvid VERSION ([0-9.]+)" AND NOT CMAKE_MATCH_1 STREQUAL ZORVID_PROJECT_VERSION)
      set(_zorvid_kind release)
    endif()
    # The index is refreshed first: a file touched but not changed is no change.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_zorvid_src}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _zorvid_changes OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _zorvid_changes STREQUAL "")
      set(_zorvid_kind dirty)
    endif()
  else()
    set(_zorvid_rev "")
  endif()
endif()

if(_zorvid_rev STREQUAL "")
  message(WARNING "zorvid: neither a git checkout nor packaging/revision names the commit: version ${ZORVID_PROJECT_VERSION}+unknown")
  set(ZORVID_FULL_VERSION "${ZORVID_PROJECT_VERSION}+unknown")
  set(ZORVID_REVISION unknown)
elseif(_zorvid_kind STREQUAL "release")
  set(ZORVID_FULL_VERSION "${ZORVID_PROJECT_VERSION}")
  set(ZORVID_REVISION "${_zorvid_rev}")
else()
  execute_process(COMMAND date -u -d "@${_zorvid_time}" +%Y%m%d%H%M%S OUTPUT_VARIABLE _zorvid_stamp
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _zorvid_date)
  if(NOT _zorvid_date EQUAL 0 OR NOT _zorvid_stamp MATCHES "^[0-9]+$")
    message(FATAL_ERROR "zorvid: cannot write the commit time ${_zorvid_time} as a date")
  endif()
  string(SUBSTRING "${_zorvid_rev}" 0 12 _zorvid_short)
  set(ZORVID_FULL_VERSION "${ZORVID_PROJECT_VERSION}+git${_zorvid_stamp}.${_zorvid_short}")
  set(ZORVID_REVISION "${_zorvid_rev}")
  if(_zorvid_kind STREQUAL "dirty")
    string(APPEND ZORVID_FULL_VERSION ".dirty")
    string(APPEND ZORVID_REVISION "-dirty")
  endif()
endif()

# Writes TEXT to FILE only when FILE does not already hold it: an unchanged
# file keeps its time, so nothing made from it is made again.
function(zorvid_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" _old)
    if(_old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}.new" "${text}")
  file(RENAME "${file}.new" "${file}")
endfunction()

zorvid_write_if_changed("${ZORVID_BINARY_DIR}/version.cpp"
  "// Made by cmake/version.cmake at build time.\n#include \"version.h\"\n\nconst char zorvid_version[] = \"${ZORVID_FULL_VERSION}\";\nconst char zorvid_revision[] = \"${ZORVID_REVISION}\";\n")
zorvid_write_if_changed("${ZORVID_BINARY_DIR}/version-vars.cmake"
  "set(ZORVID_FULL_VERSION \"${ZORVID_FULL_VERSION}\")\nset(ZORVID_REVISION \"${ZORVID_REVISION}\")\n")
# The facts, in packaging/revision's form, for a copy of this tree.
if(_zorvid_rev STREQUAL "")
  zorvid_write_if_changed("${ZORVID_BINARY_DIR}/revision" "")
else()
  zorvid_write_if_changed("${ZORVID_BINARY_DIR}/revision" "${_zorvid_rev} ${_zorvid_time} ${_zorvid_kind}\n")
endif()
# configure_file writes its output only when it changes.
if(EXISTS "${ZORVID_BINARY_DIR}/zorvid.8.paths")
  configure_file("${ZORVID_BINARY_DIR}/zorvid.8.paths" "${ZORVID_BINARY_DIR}/zorvid.8" @ONLY)
endif()
# The changelog's top entry is the coming release's: it is labelled with the
# version this build carries.
file(READ "${ZORVID_SOURCE_DIR}/debian/changelog" _zorvid_changelog)
string(REGEX REPLACE "^zorvid \\([^)]*\\)" "zorvid (${ZORVID_FULL_VERSION})" _zorvid_changelog "${_zorvid_changelog}")
zorvid_write_if_changed("${ZORVID_BINARY_DIR}/changelog" "${_zorvid_changelog}")
