# Installation layout and the Debian and RPM packages.
#   cmake --install BUILD --prefix DIR   puts DIR/sbin/skerrow, DIR/share/man/man8/skerrow.8.gz
#                                        and DIR/share/doc/skerrow/copyright
#   cpack -G DEB --config BUILD/CPackConfig.cmake   builds skerrow_VERSION-1_ARCH.deb for /usr
#   cpack -G RPM --config BUILD/CPackConfig.cmake   builds skerrow-VERSION-1.ARCH.rpm for /usr
# The files only Debian's tools read (changelog.Debian.gz, the lintian
# overrides) are in the component "debian", which only the .deb installs.

include(GNUInstallDirs)

set(SKERROW_MAINTAINER "skerrow maintainers <skerrow@example.org>"
    CACHE STRING "Maintainer of the packages, as \"Full Name <address>\"")
# Build trees configured earlier keep the former default, an address on
# localhost that lintian refuses.
if(SKERROW_MAINTAINER STREQUAL "skerrow maintainers <skerrow@localhost>")
  set_property(CACHE SKERROW_MAINTAINER PROPERTY VALUE "skerrow maintainers <skerrow@example.org>")
endif()
# The license packaging/copyright states, as the RPM License field spells it.
set(SKERROW_LICENSE MIT)
set(SKERROW_PACKAGE_RELEASE 1)
set(SKERROW_DEB_VERSION ${PROJECT_VERSION}-${SKERROW_PACKAGE_RELEASE})

install(TARGETS skerrow RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT skerrow)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT skerrow)

# Debian policy wants manual pages and changelogs compressed with gzip -9n (no
# name or time stamp in the header, so the package builds the same twice).
find_program(SKERROW_GZIP gzip REQUIRED)
function(skerrow_gzip input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9nc < \"$2\" > \"$3\"" sh ${SKERROW_GZIP} ${input} ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${input}"
    VERBATIM)
endfunction()

set(SKERROW_MAN_PAGE_GZ ${PROJECT_BINARY_DIR}/skerrow.8.gz)
skerrow_gzip(${PROJECT_SOURCE_DIR}/doc/skerrow.8 ${SKERROW_MAN_PAGE_GZ})
install(FILES ${SKERROW_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT skerrow)

# The changelog entries are dated by SOURCE_DATE_EPOCH when it is set, so a
# reproducible build can pin the date; otherwise by the time of configuring.
string(TIMESTAMP SKERROW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP SKERROW_RPM_CHANGELOG_DATE "%a %b %d %Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
               ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.rpm.in ${PROJECT_BINARY_DIR}/changelog.rpm
               @ONLY)
set(SKERROW_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
skerrow_gzip(${PROJECT_BINARY_DIR}/changelog.Debian ${SKERROW_CHANGELOG_GZ})
add_custom_target(skerrow_compressed_docs ALL DEPENDS ${SKERROW_MAN_PAGE_GZ}
                                                      ${SKERROW_CHANGELOG_GZ})
install(FILES ${SKERROW_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME skerrow
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME skerrow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SKERROW_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "The skerrow developers")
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
# Installed under /usr only: /usr/sbin is where an administrator looks for it.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# One package per generator, made of the components that generator lists.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_generator.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME skerrow)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision makes the package non-native, whose changelog lintian
# expects as changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SKERROW_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SKERROW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_PACKAGE_NAME skerrow)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${SKERROW_PACKAGE_RELEASE})
set(CPACK_RPM_PACKAGE_LICENSE ${SKERROW_LICENSE})
set(CPACK_RPM_PACKAGE_SUMMARY "Convert a mail spool between flat and hashed layouts")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
# Without it CPack would describe the package with its own placeholder text.
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
# Else CPack writes a changelog entry of its own, with another name and date.
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/changelog.rpm)
# These directories belong to the distribution's filesystem package; the
# package owns only its files and /usr/share/doc/skerrow.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/sbin /usr/share/man /usr/share/man/man8)

include(CPack)
