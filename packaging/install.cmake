# Installation (GNU directories) and the Debian package.
include(GNUInstallDirs)

# Absolute paths written into the service unit and the init script.
set(ZORVID_FULL_SBINDIR "${CMAKE_INSTALL_FULL_SBINDIR}")
set(ZORVID_FULL_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
set(ZORVID_FULL_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}")
set(ZORVID_FULL_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}")
configure_file(packaging/zorvid.service.in zorvid.service @ONLY)
configure_file(packaging/zorvid-metrics.service.in zorvid-metrics.service @ONLY)
configure_file(packaging/zorvid.init.in zorvid.init @ONLY)
# The man page names the build: its version is filled in by every build
# (cmake/version.cmake), the paths here.
set(ZORVID_FULL_VERSION "@ZORVID_FULL_VERSION@")
set(ZORVID_REVISION "@ZORVID_REVISION@")
configure_file(man/zorvid.8.in zorvid.8.paths @ONLY)
unset(ZORVID_FULL_VERSION)
unset(ZORVID_REVISION)

# The changelog's top entry names the build: made by every build
# (cmake/version.cmake), as the man page is.
# Man page and changelog compressed as Debian wants them (-n: no name or time
# stamp, so the package is reproducible).
find_program(ZORVID_GZIP gzip REQUIRED)
foreach(doc zorvid.8 changelog)
  add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${doc}.gz"
                     COMMAND "${ZORVID_GZIP}" -9n -c "${CMAKE_CURRENT_BINARY_DIR}/${doc}" > "${doc}.gz"
                     DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/${doc}" WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endforeach()
add_custom_target(zorvid_docs ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8.gz"
                                          "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_dependencies(zorvid_docs zorvid_version)

install(TARGETS zorvid RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(TARGETS zorvid-metrics RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/zorvid")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES packaging/copyright DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/zorvid")
# Only the Debian package carries these; a plain install onto a board does not.
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/zorvid"
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME zorvid
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/zorvid.service" "${CMAKE_CURRENT_BINARY_DIR}/zorvid-metrics.service"
        DESTINATION lib/systemd/system)
install(PROGRAMS "${CMAKE_CURRENT_BINARY_DIR}/zorvid.init" DESTINATION "${CMAKE_INSTALL_DATADIR}/zorvid")
install(FILES packaging/zorvid.sysusers DESTINATION lib/sysusers.d RENAME zorvid.conf)
install(FILES packaging/60-zorvid.rules DESTINATION lib/udev/rules.d)
install(FILES packaging/duty.example DESTINATION "${ZORVID_FULL_SYSCONFDIR}/zorvid" RENAME duty)
install(FILES packaging/zorvid.logrotate DESTINATION "${ZORVID_FULL_SYSCONFDIR}/logrotate.d" RENAME zorvid)
install(FILES packaging/zorvid.rules.yml DESTINATION "${CMAKE_INSTALL_DATADIR}/zorvid")

# CPack would otherwise stamp the build machine's architecture on a cross build.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(ZORVID_DEB_ARCH armhf)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(ZORVID_DEB_ARCH arm64)
else()
  find_program(ZORVID_DPKG dpkg)
  if(ZORVID_DPKG)
    execute_process(COMMAND "${ZORVID_DPKG}" --print-architecture OUTPUT_VARIABLE ZORVID_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(ZORVID_DEB_ARCH amd64)
  endif()
endif()

file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/conffiles"
     "${ZORVID_FULL_SYSCONFDIR}/zorvid/duty\n${ZORVID_FULL_SYSCONFDIR}/logrotate.d/zorvid\n")

# Packages alike byte for byte from two builds of one commit, wherever,
# whenever and by whomever they run: directories with mode 0755 whatever the
# builder's umask (packaging/deb-modes.cmake), every time stamp the newest
# changelog entry's (an outside SOURCE_DATE_EPOCH still wins:
# packaging/cpack-project.cmake), and the ar archive's members with fixed
# modes and times, the control file naming the commit
# (packaging/deb-members.cmake).
file(STRINGS packaging/changelog ZORVID_CHANGELOG_DATE REGEX "^ -- .*>  " LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
string(REGEX REPLACE "^ -- .*>  " "" ZORVID_CHANGELOG_DATE "${ZORVID_CHANGELOG_DATE}")
execute_process(COMMAND date -u -d "${ZORVID_CHANGELOG_DATE}" +%s OUTPUT_VARIABLE CPACK_ZORVID_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ZORVID_DATE_RESULT)
if(NOT ZORVID_DATE_RESULT EQUAL 0 OR NOT CPACK_ZORVID_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "cannot read the date of the newest changelog entry: '${ZORVID_CHANGELOG_DATE}'")
endif()
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/cpack-project.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb-modes.cmake")
set(CPACK_ZORVID_AR "${CMAKE_AR}")
# The version and the commit, as the last build worked them out.
set(CPACK_ZORVID_VERSION_VARS "${CMAKE_CURRENT_BINARY_DIR}/version-vars.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb-members.cmake")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvid)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")  # the build's, in packaging/cpack-project.cmake
set(CPACK_PACKAGE_VENDOR "zorvid")
set(CPACK_PACKAGE_CONTACT "zorvid maintainers <maintainers@zorvid.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reads, sets and holds the FPGA duty registers")
set(CPACK_PACKAGE_DESCRIPTION "zorvid reads and writes a duty percentage in two FPGA registers and,
as a daemon, holds it there, repairing every change and counting each
repair, with changes made by other writers and FPGA resets counted apart.
It keeps a timestamped run log and can report to systemd and to Prometheus.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${ZORVID_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)  # a static executable
# What the preinst runs, before the package is unpacked: groupadd and useradd.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, prometheus-node-exporter")
# Everything a plain install has, and the Debian-only files.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};zorvid;ALL;/;${CMAKE_CURRENT_BINARY_DIR};zorvid;deb;/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/conffiles"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/preinst" "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm" "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/packages")
include(CPack)
