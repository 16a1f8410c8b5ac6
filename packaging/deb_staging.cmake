# Run by cpack for each package after the install into its staging folder: the .deb drops
# LICENSE, whose text its copyright file already carries (Debian flags a second licence
# file), and gains lintian's overrides of its false findings, the systemd units and their
# options in /etc; the archives keep LICENSE.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(licence "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VOK_DOC_DIR}/LICENSE")
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "the staged .deb lacks ${licence}")
  endif()
  file(REMOVE "${licence}")
  set(overrides "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
  file(MAKE_DIRECTORY "${overrides}")
  file(COPY_FILE "${CPACK_VOK_SOURCE_DIR}/packaging/lintian-overrides" "${overrides}/vok32")
  file(CHMOD "${overrides}/vok32" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Units for the scheduled runs, and their options as a conffile (listed in packaging/conffiles).
  set(units "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/systemd/system")
  file(MAKE_DIRECTORY "${units}" "${CPACK_TEMPORARY_DIRECTORY}/etc/default")
  foreach(unit vok-scrub@.service vok-scrub@.timer vok-protect@.service vok-protect@.timer)
    file(COPY_FILE "${CPACK_VOK_SOURCE_DIR}/packaging/${unit}" "${units}/${unit}")
    file(CHMOD "${units}/${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(COPY_FILE "${CPACK_VOK_SOURCE_DIR}/packaging/vok.default" "${CPACK_TEMPORARY_DIRECTORY}/etc/default/vok")
  file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}/etc/default/vok" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
