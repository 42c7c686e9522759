# SPDX-License-Identifier: ISC
# Install rules for all but the programs (daemon/ and velkctl/ install those):
# the man pages, the example configuration, the service unit, the sysusers.d
# entry and the udev rule; and, as the component dummy-dvb0, the pieces that
# make dvb0 a dummy device (template unit, .netdev, modules-load.d entry), and
# as the component simcard the stand-in card's unit and page.
# Everything else is the component velk (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME,
# set before the programs' folders). Included at the end of the top-level
# CMakeLists.txt, after GNUInstallDirs and the programs' folders.
#
# Every path an installed file names, and every absolute destination here, is
# the configure step's: velk has /etc/velk.conf (for the prefix /usr) baked in,
# so "cmake --install --prefix" moves the relative parts only. DESTDIR is
# honoured throughout.

set(velk_gen ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# systemd's folders: from its pkg-config file where there is one, else under
# the prefix. Each can be set on the command line instead.
find_package(PkgConfig QUIET)
set(velk_pc_unitdir "")
set(velk_pc_modulesloaddir "")
set(velk_pc_sysusersdir "")
set(velk_pc_tmpfilesdir "")
set(velk_pc_udevdir "")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(velk_pc_unitdir systemd systemdsystemunitdir)
  pkg_get_variable(velk_pc_modulesloaddir systemd modulesloaddir)
  pkg_get_variable(velk_pc_sysusersdir systemd sysusersdir)
  pkg_get_variable(velk_pc_tmpfilesdir systemd tmpfilesdir)
  pkg_get_variable(velk_pc_udevdir udev udevdir)
endif()
if(NOT velk_pc_unitdir)
  set(velk_pc_unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
if(NOT velk_pc_modulesloaddir)
  set(velk_pc_modulesloaddir ${CMAKE_INSTALL_PREFIX}/lib/modules-load.d)
endif()
if(NOT velk_pc_sysusersdir)
  set(velk_pc_sysusersdir ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)
endif()
if(NOT velk_pc_tmpfilesdir)
  set(velk_pc_tmpfilesdir ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)
endif()
set(VELK_SYSTEMD_UNITDIR ${velk_pc_unitdir} CACHE PATH "Folder of systemd's system units")
cmake_path(GET VELK_SYSTEMD_UNITDIR PARENT_PATH velk_systemd_base)
set(VELK_SYSTEMD_NETWORKDIR ${velk_systemd_base}/network
    CACHE PATH "Folder of systemd-networkd's .netdev files")
set(VELK_MODULESLOADDIR ${velk_pc_modulesloaddir} CACHE PATH "Folder of modules-load.d entries")
set(VELK_SYSUSERSDIR ${velk_pc_sysusersdir} CACHE PATH "Folder of sysusers.d entries")
set(VELK_TMPFILESDIR ${velk_pc_tmpfilesdir} CACHE PATH "Folder of tmpfiles.d entries")
# Without udev's pkg-config file: udev's folder beside systemd's (/lib/udev
# beside /lib/systemd).
if(NOT velk_pc_udevdir)
  cmake_path(GET velk_systemd_base PARENT_PATH velk_udev_base)
  set(velk_pc_udevdir ${velk_udev_base}/udev)
endif()
set(VELK_TEXTFILEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/prometheus/node-exporter
    CACHE PATH "The textfile folder of Debian's prometheus-node-exporter")
set(VELK_UDEVRULESDIR ${velk_pc_udevdir}/rules.d CACHE PATH "Folder of udev rules")

# Man pages and the unit name the configured paths.
configure_file(man/velk.8.in ${velk_gen}/velk.8 @ONLY)
configure_file(man/velk.conf.5.in ${velk_gen}/velk.conf.5 @ONLY)
configure_file(systemd/velk.service.in ${velk_gen}/velk.service @ONLY)
# One velk per card: velk@NAME.service reads /etc/velk/NAME.conf.
configure_file(systemd/velk@.service.in ${velk_gen}/velk@.service @ONLY)
install(FILES ${velk_gen}/velk@.service DESTINATION ${VELK_SYSTEMD_UNITDIR})

install(FILES ${velk_gen}/velk.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${velk_gen}/velk.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
if(TARGET velkctl)
  install(FILES man/velkctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The configuration velk reads by default. FULL: for the prefix /usr,
# GNUInstallDirs makes that /etc, where the relative form would be /usr/etc.
install(FILES etc/velk.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR})

install(FILES ${velk_gen}/velk.service DESTINATION ${VELK_SYSTEMD_UNITDIR})
# The user velk.service runs as, and the group that opens the card and the
# watchdog.
install(FILES etc/sysusers.d/velk.conf DESTINATION ${VELK_SYSUSERSDIR})
# velk.service's metrics file, in /run/velk-metrics, there from boot on.
install(FILES etc/tmpfiles.d/velk.conf DESTINATION ${VELK_TMPFILESDIR})
# The textfile folder of Debian's node_exporter reads that file through a
# link of the package's: velk needs no write access to the exporter's folder.
install(CODE "
  set(dir \"\$ENV{DESTDIR}${VELK_TEXTFILEDIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(CREATE_LINK /run/velk-metrics/velk.prom \"\${dir}/velk.prom\" SYMBOLIC)
  message(STATUS \"Installing: \${dir}/velk.prom\")
")
install(FILES etc/udev/60-velk.rules DESTINATION ${VELK_UDEVRULESDIR})
# Alert rules for the metrics file, an example for Prometheus's rule_files.
install(FILES etc/prometheus/velk.rules.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The README and docs/ as in the tree, so that the README's links and the
# configuration's pointers resolve on the host.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB velk_docs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(FILES ${velk_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# dvb0 as a dummy device, for hosts whose card driver makes none: an optional
# package of its own, so that no other host loads "dummy". The static
# velk.service.wants link starts velk-dummy@dvb0 with velk.
install(FILES systemd/velk-dummy@.service DESTINATION ${VELK_SYSTEMD_UNITDIR}
        COMPONENT dummy-dvb0)
install(CODE "
  set(wants \"\$ENV{DESTDIR}${VELK_SYSTEMD_UNITDIR}/velk.service.wants\")
  file(MAKE_DIRECTORY \"\${wants}\")
  file(CREATE_LINK ../velk-dummy@.service \"\${wants}/velk-dummy@dvb0.service\" SYMBOLIC)
  message(STATUS \"Installing: \${wants}/velk-dummy@dvb0.service\")
" COMPONENT dummy-dvb0)
# And velk@NAME.service wants velk-dummy@NAME.service: the instance passes on.
install(CODE "
  set(wants \"\$ENV{DESTDIR}${VELK_SYSTEMD_UNITDIR}/velk@.service.wants\")
  file(MAKE_DIRECTORY \"\${wants}\")
  file(CREATE_LINK ../velk-dummy@.service \"\${wants}/velk-dummy@.service\" SYMBOLIC)
  message(STATUS \"Installing: \${wants}/velk-dummy@.service\")
" COMPONENT dummy-dvb0)
install(FILES systemd/velk-dvb0.netdev DESTINATION ${VELK_SYSTEMD_NETWORKDIR}
        COMPONENT dummy-dvb0)
install(FILES systemd/velk-modules-load.conf DESTINATION ${VELK_MODULESLOADDIR}
        RENAME velk-dummy-dvb0.conf COMPONENT dummy-dvb0)

# The stand-in card, for a host without the card: a package of its own, whose
# unit makes /dev/video and dvb0 and starts velk.service on them.
if(TARGET velk-simcard)
  configure_file(systemd/velk-simcard.service.in ${velk_gen}/velk-simcard.service @ONLY)
  install(FILES ${velk_gen}/velk-simcard.service DESTINATION ${VELK_SYSTEMD_UNITDIR}
          COMPONENT simcard)
  install(FILES man/velk-simcard.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT simcard)
endif()
