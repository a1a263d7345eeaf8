# Runs at install time (install(CODE) includes it), not at configure time: the
# service-manager definitions name installed paths, and the prefix is only known
# once `cmake --install --prefix` (or the configured CMAKE_INSTALL_PREFIX) has
# been applied. Turns QN_TEMPLATE into QN_DESTINATION/QN_NAME with the full
# installation folders of that prefix; file(INSTALL) adds DESTDIR and records
# the file in install_manifest.txt like every other installed file.
#
# Input variables: QN_TEMPLATE, QN_NAME, QN_DESTINATION (relative to the prefix,
# or absolute), QN_SCRATCH (a folder of the build tree), QN_DIRS (the folders
# the template names, e.g. SBINDIR for @CMAKE_INSTALL_FULL_SBINDIR@) with their
# configured values in CMAKE_INSTALL_<DIR>, and every other variable the
# template names, with its configure-time value.

# A function, so that the folders set here stay out of the install script's scope.
function(qn_install_configured)
  # A relative folder is under the prefix, where install() puts it. The system
  # folders follow GNUInstallDirs' rule: /etc, /var for the /usr prefix,
  # /etc/opt/<name> and the like for an /opt/<name> prefix.
  foreach(_dir ${QN_DIRS})
    set(_value "${CMAKE_INSTALL_${_dir}}")
    if(IS_ABSOLUTE "${_value}")
    elseif(_dir MATCHES "^(SYSCONF|LOCALSTATE|RUNSTATE)DIR$" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
      set(_value "/${_value}")
    elseif(_dir MATCHES "^(SYSCONF|LOCALSTATE|RUNSTATE)DIR$" AND CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
      set(_value "/${_value}${CMAKE_INSTALL_PREFIX}")
    else()
      set(_value "${CMAKE_INSTALL_PREFIX}/${_value}")
    endif()
    string(REGEX REPLACE "//+" "/" CMAKE_INSTALL_FULL_${_dir} "${_value}")
    string(REGEX REPLACE "(.)/$" "\\1" CMAKE_INSTALL_FULL_${_dir} "${CMAKE_INSTALL_FULL_${_dir}}")
  endforeach()

  set(_destination "${QN_DESTINATION}")
  if(NOT IS_ABSOLUTE "${_destination}")
    set(_destination "${CMAKE_INSTALL_PREFIX}/${_destination}")
  endif()

  # One scratch folder per target, so installs into different places at the same
  # time do not write each other's file.
  string(MD5 _target "$ENV{DESTDIR}|${_destination}")
  set(_scratch "${QN_SCRATCH}/${_target}")
  configure_file("${QN_TEMPLATE}" "${_scratch}/${QN_NAME}" @ONLY)
  file(INSTALL DESTINATION "${_destination}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${_scratch}/${QN_NAME}")
  # file(INSTALL) records into the caller's manifest list; hand it back up.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
qn_install_configured()
