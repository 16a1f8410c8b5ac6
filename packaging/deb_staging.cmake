# Run by cpack for each package after the install into its staging folder: the .deb drops
# LICENSE, whose text its copyright file already carries (Debian flags a second licence
# file); the archives keep it.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(licence "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VOK_DOC_DIR}/LICENSE")
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "the staged .deb lacks ${licence}")
  endif()
  file(REMOVE "${licence}")
endif()
