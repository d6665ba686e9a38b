# Run by `cmake --install` (and by cpack, for /usr): writes the unit for the
# prefix chosen then and installs it, for a system prefix only.
#
# The unit is for the system manager: a user manager cannot run a
# DynamicUser= service, and the unit's ProtectHome= would hide a binary under
# $HOME from the system one. The system prefixes are /usr and /usr/local,
# whose lib/systemd/system systemd reads, and /opt and below, whose units an
# administrator adds with `systemctl link`. Any other prefix, such as
# ~/.local or a scratch folder, is a user's: it gets no unit. DESTDIR staging
# keeps the prefix, so a staged /usr install still gets it.

cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
if(NOT prefix MATCHES "^(/usr|/usr/local|/opt(/.*)?)$")
  message(STATUS "Skipping the systemd unit: ${prefix} is not a system prefix "
                 "(/usr, /usr/local, /opt)")
  return()
endif()
set(HALVETRA_BINARY "${prefix}/${HALVETRA_BINDIR}/halvetra")
configure_file("${HALVETRA_UNIT_TEMPLATE}" "${HALVETRA_UNIT_OUTPUT}" @ONLY)
file(INSTALL "${HALVETRA_UNIT_OUTPUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${HALVETRA_UNIT_DIR}")
