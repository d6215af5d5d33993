# Writes the man page for one install, with the paths it has there:
#   cmake -DIN=doc/kestrin.1.in -DOUT=kestrin.1 -DVERSION=x.y.z
#         -DDOCDIR=/usr/local/share/doc/kestrin -DREADME=README.md
#         -DLICENCE=LICENSE [-DDESTINATION=DIR] -P man-page.cmake
# README and LICENCE are the file names in DOCDIR (the Debian package keeps
# the README compressed and the licence in its copyright file). With
# DESTINATION, the page is then installed there (DESTDIR applies).
foreach(name IN ITEMS IN OUT VERSION DOCDIR README LICENCE)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "man-page.cmake needs -D${name}=...")
  endif()
endforeach()
set(PROJECT_VERSION "${VERSION}")
set(KESTRIN_DOCDIR "${DOCDIR}")
set(KESTRIN_README "${README}")
set(KESTRIN_LICENCE "${LICENCE}")
configure_file("${IN}" "${OUT}" @ONLY)
if(DEFINED DESTINATION)
  file(INSTALL "${OUT}" DESTINATION "${DESTINATION}")
endif()
