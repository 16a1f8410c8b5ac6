# Run by cpack for each package after the install into its staging folder: the .deb drops
# LICENSE, whose text its copyright file already carries (Debian flags a second licence
# file), and gains the systemd units and their options in /etc; the archives keep LICENSE.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(licence "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VOK_DOC_DIR}/LICENSE")
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "the staged .deb lacks ${licence}")
  endif()
  file(REMOVE "${licence}")
  # Units for the scheduled runs, and their options as a conffile.
  set(units "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/systemd/system")
  file(MAKE_DIRECTORY "${units}" "${CPACK_TEMPORARY_DIRECTORY}/etc/default")
  foreach(unit vok-scrub@.service vok-scrub@.timer vok-protect@.service vok-protect@.timer)
    file(COPY_FILE "${CPACK_VOK_SOURCE_DIR}/packaging/${unit}" "${units}/${unit}")
    file(CHMOD "${units}/${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(COPY_FILE "${CPACK_VOK_SOURCE_DIR}/packaging/vok.default" "${CPACK_TEMPORARY_DIRECTORY}/etc/default/vok")
  file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}/etc/default/vok" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # dpkg keeps an administrator's edits to a file in /etc over upgrades and removals only when
  # the control archive lists it in conffiles, and CPack leaves out a control file it cannot
  # find with no more than a warning: so the list must come along, and must name exactly the
  # files staged in /etc.
  # Not named "conffiles": cpack runs this script under old policies, where if() would read
  # that quoted word below as the variable's value.
  set(conffiles_list "")
  foreach(control_file IN LISTS CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
    get_filename_component(control_name "${control_file}" NAME)
    if(control_name STREQUAL "conffiles")
      set(conffiles_list "${control_file}")
    endif()
  endforeach()
  if(NOT EXISTS "${conffiles_list}")
    message(FATAL_ERROR "CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA (${CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA}) names no existing conffiles")
  endif()
  file(STRINGS "${conffiles_list}" listed)
  file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
       "${CPACK_TEMPORARY_DIRECTORY}/etc/*")
  list(TRANSFORM staged PREPEND "/")
  list(SORT listed)
  list(SORT staged)
  if(NOT listed STREQUAL staged)
    message(FATAL_ERROR "${conffiles_list} lists \"${listed}\" but the .deb stages \"${staged}\" in /etc")
  endif()
endif()
