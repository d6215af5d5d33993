# Checks that NEWS.md's newest entry is the version being built:
#   cmake -DNEWS=NEWS.md -DVERSION=x.y.z -P check-news.cmake
file(STRINGS ${NEWS} headings REGEX "^## ")
list(GET headings 0 newest)
if(NOT newest MATCHES "^## ${VERSION} ")
  message(FATAL_ERROR "NEWS.md starts with '${newest}', not with version ${VERSION}")
endif()
message(STATUS "NEWS.md starts with ${VERSION}")
