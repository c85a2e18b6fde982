# Installation (GNU directories): what `cmake --install` puts on a board, and
# what debian/rules packages, adding the files debhelper installs itself.
include(GNUInstallDirs)

# Absolute paths written into the service unit and the init script.
set(ZORVID_FULL_SBINDIR "${CMAKE_INSTALL_FULL_SBINDIR}")
set(ZORVID_FULL_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
set(ZORVID_FULL_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}")
set(ZORVID_FULL_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}")
configure_file(packaging/zorvid.service.in zorvid.service @ONLY)
configure_file(packaging/zorvid-metrics.service.in zorvid-metrics.service @ONLY)
configure_file(packaging/zorvid.init.in zorvid.init @ONLY)
configure_file(packaging/zorvid-metrics.init.in zorvid-metrics.init @ONLY)
# The man page names the build: its version is filled in by every build
# (cmake/version.cmake), the paths here.
set(ZORVID_FULL_VERSION "@ZORVID_FULL_VERSION@")
set(ZORVID_REVISION "@ZORVID_REVISION@")
configure_file(man/zorvid.8.in zorvid.8.paths @ONLY)
unset(ZORVID_FULL_VERSION)
unset(ZORVID_REVISION)

# The man page compressed as Debian wants it (-n: no name or time stamp, so
# the package is reproducible).
find_program(ZORVID_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8.gz"
                   COMMAND "${ZORVID_GZIP}" -9n -c "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8" > zorvid.8.gz
                   DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8" WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
add_custom_target(zorvid_docs ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8.gz")
add_dependencies(zorvid_docs zorvid_version)

install(TARGETS zorvid RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(TARGETS zorvid-metrics RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/zorvid")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/zorvid.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/zorvid.service" "${CMAKE_CURRENT_BINARY_DIR}/zorvid-metrics.service"
        DESTINATION lib/systemd/system)
# The init scripts and their settings, for a board without systemd.
install(PROGRAMS "${CMAKE_CURRENT_BINARY_DIR}/zorvid.init" DESTINATION "${ZORVID_FULL_SYSCONFDIR}/init.d" RENAME zorvid)
install(PROGRAMS "${CMAKE_CURRENT_BINARY_DIR}/zorvid-metrics.init" DESTINATION "${ZORVID_FULL_SYSCONFDIR}/init.d"
        RENAME zorvid-metrics)
# The settings' commented template: the package's postinst makes
# /etc/default/zorvid from it where there is none (an administrator's own,
# which releases before had them write, is never replaced or asked about).
install(FILES packaging/zorvid.default DESTINATION "${CMAKE_INSTALL_DATADIR}/zorvid" RENAME default)
# Where 1.9.0 and earlier put the init script, for boards that run it by that path.
install(PROGRAMS packaging/zorvid.init-compat DESTINATION "${CMAKE_INSTALL_DATADIR}/zorvid" RENAME zorvid.init)
install(FILES packaging/zorvid.sysusers DESTINATION lib/sysusers.d RENAME zorvid.conf)
install(FILES packaging/60-zorvid.rules DESTINATION lib/udev/rules.d)
install(FILES packaging/duty.example DESTINATION "${ZORVID_FULL_SYSCONFDIR}/zorvid" RENAME duty)
# The logrotate rule for a board without Debian (debhelper installs the same
# file into the package).
install(FILES debian/zorvid.logrotate DESTINATION "${ZORVID_FULL_SYSCONFDIR}/logrotate.d" RENAME zorvid)
install(FILES packaging/zorvid.rules.yml DESTINATION "${CMAKE_INSTALL_DATADIR}/zorvid")

# The Debian architecture this tree builds for, read by scripts/deb.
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
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/deb-arch" "${ZORVID_DEB_ARCH}\n")

# The Debian package of this tree, in packages/: debian/rules through
# dpkg-buildpackage (scripts/deb), for the architecture built for.
add_custom_target(deb COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/deb" "${CMAKE_CURRENT_BINARY_DIR}"
                              "${CMAKE_CURRENT_BINARY_DIR}/packages"
                  DEPENDS zorvid zorvid-metrics zorvid_docs VERBATIM)
