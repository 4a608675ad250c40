# Read by cpack once for each generator. Only the .deb carries the files that
# Debian's tools read (the "debian" component); the .rpm has the rest.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL skerrow debian)
else()
  set(CPACK_COMPONENTS_ALL skerrow)
endif()
