# Runs at install time (install(CODE) includes it), not at configure time: the
# service-manager definitions name installed paths, and the prefix is only known
# once `cmake --install --prefix` (or the configured CMAKE_INSTALL_PREFIX) has
# been applied. Turns QN_TEMPLATE into QN_DESTINATION/QN_NAME with the full
# installation folders of that prefix; file(INSTALL) adds DESTDIR and records
# the file in install_manifest.txt like every other installed file.
#
# Input variables: QN_TEMPLATE, QN_NAME, QN_DESTINATION (relative to the prefix,
# or absolute), QN_SCRATCH (a folder of the build tree), and the relative
# folders CMAKE_INSTALL_<DIR> as configured.

# A function, so that the folders set here stay out of the install script's scope.
function(qn_install_configured)
  # A relative folder is under the prefix, as GNUInstallDirs has it.
  foreach(_dir SBINDIR LIBEXECDIR DATADIR DOCDIR MANDIR)
    set(_value "${CMAKE_INSTALL_${_dir}}")
    if(NOT IS_ABSOLUTE "${_value}")
      set(_value "${CMAKE_INSTALL_PREFIX}/${_value}")
    endif()
    string(REGEX REPLACE "//+" "/" CMAKE_INSTALL_FULL_${_dir} "${_value}")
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
