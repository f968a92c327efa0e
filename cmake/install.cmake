# Installing: the two programs in bin; the system images, the demo programs
# and a fresh demo disk in share/cpmbox; the manual page in share/man/man1.
# CPack turns the same into a Debian package.
#
# The data directory (CPMBOX_DATA_DESTINATION) is set beside the core
# library in CMakeLists.txt, which compiles it into the programs.

install(TARGETS cpmbox cpmbox-fast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/cpm22.bin ${CMAKE_BINARY_DIR}/cbios.bin ${GUEST_PROGRAMS}
  ${DEMO_DISK_PRISTINE}
  DESTINATION ${CPMBOX_DATA_DESTINATION})

# The manual page, compressed as man and Debian expect; cpmbox-fast's page
# is a link to it.
set(man_dir ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
add_custom_command(OUTPUT ${man_dir}/cpmbox.1.gz ${man_dir}/cpmbox-fast.1.gz
  COMMAND sh -c "gzip -9n -c '${PROJECT_SOURCE_DIR}/man/cpmbox.1' > '${man_dir}/cpmbox.1.gz'"
  COMMAND ${CMAKE_COMMAND} -E create_symlink cpmbox.1.gz ${man_dir}/cpmbox-fast.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/man/cpmbox.1
  COMMENT "Compressing the manual page" VERBATIM)
add_custom_target(manpage ALL DEPENDS ${man_dir}/cpmbox.1.gz ${man_dir}/cpmbox-fast.1.gz)
install(FILES ${man_dir}/cpmbox.1.gz ${man_dir}/cpmbox-fast.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Documentation: the README and its history (NEWS), with the copyright
# notice and changelog a Debian package must carry.
set(CPMBOX_MAINTAINER "cpmbox developers <cpmbox@example.org>" CACHE STRING
  "Maintainer named in the Debian package and its changelog")
configure_file(pkg/changelog.in ${CMAKE_BINARY_DIR}/pkg/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pkg/changelog.gz
  COMMAND sh -c "gzip -9n -c '${CMAKE_BINARY_DIR}/pkg/changelog' > '${CMAKE_BINARY_DIR}/pkg/changelog.gz'"
  DEPENDS ${CMAKE_BINARY_DIR}/pkg/changelog
  COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/pkg/changelog.gz)
install(FILES README.md NEWS pkg/copyright ${CMAKE_BINARY_DIR}/pkg/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB.  The package installs under /usr whatever prefix the build
# was configured with; `make deb` configures one for /usr.
set(CPACK_PACKAGE_NAME cpmbox)
set(CPACK_PACKAGE_VENDOR "cpmbox")
set(CPACK_PACKAGE_CONTACT "${CPMBOX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Z80 computer running CP/M 2.2 in a text terminal")
set(CPACK_PACKAGE_DESCRIPTION
  "cpmbox emulates a small Z80 computer with 64 KiB of RAM, a console and four
8-inch floppy drives backed by disk image files, running CP/M 2.2 in the text
terminal it is started from. Its BIOS, command processor and BDOS are its own,
written in Z80 assembly, so it boots to the A> prompt with no other files.
cpmbox-fast runs the same machine as fast as the host allows.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS cpmtools)
include(CPack)
