# Installation layout and the Debian package.
#   cmake --install BUILD --prefix DIR   puts DIR/sbin/skerrow and DIR/share/man/man8/skerrow.8.gz
#   cpack -G DEB --config BUILD/CPackConfig.cmake   builds skerrow_VERSION_ARCH.deb for /usr

include(GNUInstallDirs)

install(TARGETS skerrow RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Debian policy wants manual pages compressed with gzip -9n (no name or time
# stamp in the header, so the package builds the same twice).
set(SKERROW_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/skerrow.8)
set(SKERROW_MAN_PAGE_GZ ${PROJECT_BINARY_DIR}/skerrow.8.gz)
find_program(SKERROW_GZIP gzip)
if(SKERROW_GZIP)
  add_custom_command(
    OUTPUT ${SKERROW_MAN_PAGE_GZ}
    COMMAND sh -c "\"$1\" -9nc < \"$2\" > \"$3\"" sh ${SKERROW_GZIP} ${SKERROW_MAN_PAGE}
            ${SKERROW_MAN_PAGE_GZ}
    DEPENDS ${SKERROW_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(skerrow_man_page ALL DEPENDS ${SKERROW_MAN_PAGE_GZ})
  install(FILES ${SKERROW_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  install(FILES ${SKERROW_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

set(SKERROW_MAINTAINER "skerrow maintainers <skerrow@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME skerrow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SKERROW_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a mail spool between flat and hashed layouts")
set(CPACK_PACKAGE_DESCRIPTION
    "skerrow moves the mailbox files and .bin directories of a mail spool such as
/var/spool/mail into the layout the administrator chooses: flat (root/user),
one level of letter directories (root/x/user) or two levels taken from the
first two letters of the name (root/u/s/user). A name prefix before a chosen
separator can be left out of the hashing.
By default it only prints the moves it would make; with -doit it performs
them, never overwriting a mailbox, and writes every step to skerrow.log.
Stop mail delivery before converting. See skerrow(8).")
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_PACKAGE_NAME skerrow)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SKERROW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
