# What `cmake --install` puts in place and what `cpack` packs: on Windows a .zip of the
# programs, on other systems a Debian package and a .tar.gz. Every package carries the
# licence: LICENSE in the archives, Debian's machine-readable copyright file in the .deb.

if(WIN32)
  # The Windows package (cpack -G ZIP): the tools and vok side by side, the README and the
  # licence.
  install(TARGETS Vok32w Vok32wo vok RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_FILE_NAME Vok32w-Vok32wo-windows-${CMAKE_SYSTEM_PROCESSOR})
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
set(VOK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vok32)
install(TARGETS Vok32w Vok32wo vok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A stripped program still carries the compilers' notes (.comment) and an unused .note;
# Debian's own packages drop both, and so does every stripped install here.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${CMAKE_INSTALL_BINDIR}/Vok32w ${CMAKE_INSTALL_BINDIR}/Vok32wo ${CMAKE_INSTALL_BINDIR}/vok)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

# The manual pages carry the project version in their footers. They and the changelog are
# installed compressed, as Debian wants them: gzip -9n writes neither a name nor a time,
# so two builds give the same bytes. man reads them so on every system.
set(vok_compressed_docs)
foreach(page Vok32w.1 Vok32wo.1 vok.1 vok.5)
  configure_file(docs/man/${page}.in man/${page} @ONLY)
  list(APPEND vok_compressed_docs ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT man/${page}.gz COMMAND gzip -9nkf ${page}
                     DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man VERBATIM)
endforeach()

# The changelog is Debian's, of a native package; its newest entry must name this version.
file(STRINGS packaging/changelog vok_changelog_head LIMIT_COUNT 1)
if(NOT vok_changelog_head MATCHES "^vok32 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${vok_changelog_head}\": add an entry for ${PROJECT_VERSION}")
endif()
configure_file(packaging/changelog doc/changelog COPYONLY)
list(APPEND vok_compressed_docs ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT doc/changelog.gz COMMAND gzip -9nkf changelog
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
                   WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/doc VERBATIM)
add_custom_target(vok_compressed_docs ALL DEPENDS ${vok_compressed_docs})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/Vok32w.1.gz ${CMAKE_CURRENT_BINARY_DIR}/man/Vok32wo.1.gz
              ${CMAKE_CURRENT_BINARY_DIR}/man/vok.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/vok.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# Completion scripts, made by vok itself from its command table, where each shell looks for them.
set(vok_completions)
foreach(shell_and_name bash:vok zsh:_vok fish:vok.fish)
  string(REPLACE ":" ";" shell_and_name ${shell_and_name})
  list(GET shell_and_name 0 shell)
  list(GET shell_and_name 1 name)
  add_custom_command(OUTPUT completions/${shell}/${name}
                     COMMAND sh -c "\"$1\" completion $2 >\"$3\"" sh $<TARGET_FILE:vok> ${shell} ${name}
                     DEPENDS vok WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/completions/${shell} VERBATIM)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/completions/${shell})
  list(APPEND vok_completions ${CMAKE_CURRENT_BINARY_DIR}/completions/${shell}/${name})
endforeach()
add_custom_target(vok_completions ALL DEPENDS ${vok_completions})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/completions/bash/vok DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/completions/zsh/_vok DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/completions/fish/vok.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(CPACK_PACKAGE_NAME vok32)
set(CPACK_PACKAGE_VENDOR "Vok maintainers")
set(CPACK_PACKAGE_CONTACT "Vok maintainers <maintainers@users.noreply.c-seed-ea9553e8.example>")

# Debian's copyright file in its machine-readable form, made from LICENSE: the holders from
# its copyright line, and its text from the permission notice on as the body of the
# licence paragraph (each line indented by one space, an empty line written as " .").
file(READ LICENSE vok_licence)
if(NOT vok_licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
  message(FATAL_ERROR "LICENSE lacks its copyright line or the MIT permission notice")
endif()
set(VOK_COPYRIGHT_HOLDERS ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" vok_licence_body)
string(REPLACE "\n\n" "\n.\n" vok_licence_body "${vok_licence_body}")
string(REPLACE "\n" "\n " VOK_LICENCE_BODY " ${vok_licence_body}")
configure_file(packaging/copyright.in doc/copyright @ONLY)

install(FILES README.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${VOK_DOC_DIR})

# Packages: `cpack` in the build folder makes a Debian package and a .tar.gz of what
# `cmake --install` puts in place. The version is the project version.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "protect files and folder trees against damage with error-correction files")
set(CPACK_PACKAGE_DESCRIPTION
    "Vok32w and Vok32wo write a small error-correction file, the Vok file, for
one file, and later find and rebuild the damaged blocks of that file from
it. Each chunk of the file is seen as a square of blocks, with a 16-bit
checksum per block and XOR parity lines over diagonals, rows or columns.
Vok32w (Mode 12) keeps about 6.3% of the file, Vok32wo (Mode 6) about
5.2%. Option V checks a file without writing anything and tells by its exit
code whether the file is intact, repairable or beyond repair.

vok protects every file of a folder tree with them, checks the tree on
every core, and repairs the files that rotted, telling rot from edits.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The .deb carries the licence in its copyright file; a second copy would be one Debian
# refuses.
# The .deb also carries the systemd units of scheduled runs, disabled (no maintainer script
# enables them), and their options in /etc/default/vok, a conffile kept until purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
# CPack otherwise gives a control file the mode it has in the checkout, which a umask or an
# editor may have made other than the 0644 Debian requires.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb_staging.cmake)
set(CPACK_VOK_DOC_DIR ${VOK_DOC_DIR})
set(CPACK_VOK_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
include(CPack)
