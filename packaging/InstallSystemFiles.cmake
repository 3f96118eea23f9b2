# Runs at install time, so that the unit and the options file name the paths of the
# prefix actually installed to (cmake --install --prefix, or /usr for the Debian
# package): the programs below the prefix, the system's own folders for a /usr install,
# the prefix's for any other. Z3GW_PACKAGING_SOURCE and Z3GW_PACKAGING_BINARY are set by
# the install rule that includes this file.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconf_dir /etc)
  # Debian 12 keeps packaged units here.
  set(unit_dir /lib/systemd/system)
  set(sysusers_dir /usr/lib/sysusers.d)
else()
  set(sysconf_dir "${prefix}/etc")
  set(unit_dir "${prefix}/lib/systemd/system")
  set(sysusers_dir "${prefix}/lib/sysusers.d")
endif()

set(Z3GW_STATE_DIR /var/lib/z3gwd)
set(Z3GW_DAEMON_PATH "${prefix}/sbin/z3gwd")
set(Z3GW_OPTIONS_FILE "${sysconf_dir}/default/z3gwd")
set(Z3GW_CATALOGUE_FILE "${sysconf_dir}/z3gwd/zv_device_def.json")
set(Z3GW_THINGMODEL_DIR "${prefix}/share/z3gwd/tsl")
set(Z3GW_DOC_FILE "${prefix}/share/doc/z3gwd/README.md")

set(staged "${Z3GW_PACKAGING_BINARY}/staged")
configure_file("${Z3GW_PACKAGING_SOURCE}/z3gwd.service.in" "${staged}/z3gwd.service" @ONLY)
configure_file("${Z3GW_PACKAGING_SOURCE}/z3gwd.default.in" "${staged}/z3gwd" @ONLY)
configure_file("${Z3GW_PACKAGING_SOURCE}/z3gwd.sysusers" "${staged}/z3gwd.conf" COPYONLY)

# file(INSTALL) puts DESTDIR in front of each destination.
file(INSTALL "${staged}/z3gwd.service" DESTINATION "${unit_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${staged}/z3gwd" DESTINATION "${sysconf_dir}/default" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${Z3GW_PACKAGING_SOURCE}/../tools/device-def/zv_device_def.json" DESTINATION "${sysconf_dir}/z3gwd"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${staged}/z3gwd.conf" DESTINATION "${sysusers_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY "$ENV{DESTDIR}${Z3GW_THINGMODEL_DIR}" "$ENV{DESTDIR}${Z3GW_STATE_DIR}")
