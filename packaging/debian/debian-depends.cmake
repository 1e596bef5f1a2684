# Read by cpack (CPACK_PROJECT_CONFIG_FILE, written by packaging/CMakeLists.txt
# with QV_DEB_PROGRAMS and QV_DEB_WORKDIR): the Debian package's library
# dependencies, computed by dpkg-shlibdeps from the built programs, put
# before the ones named by hand.
#
# The computation is CPack's own (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) but for one
# change: Ubuntu 24.04 renamed OpenSSL's library package libssl3t64 (its
# 64-bit time_t transition), so libssl3 gets that name as an alternative and
# one package installs on Debian 12, Ubuntu 22.04 and Ubuntu 24.04.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(REMOVE_RECURSE "${QV_DEB_WORKDIR}")
# dpkg-shlibdeps wants to run in a source tree: an empty debian/control.
file(WRITE "${QV_DEB_WORKDIR}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O ${QV_DEB_PROGRAMS}
  WORKING_DIRECTORY "${QV_DEB_WORKDIR}"
  OUTPUT_VARIABLE qv_shlibdeps ERROR_VARIABLE qv_shlibdeps_err RESULT_VARIABLE qv_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT qv_rc EQUAL 0 OR NOT qv_shlibdeps MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps ${QV_DEB_PROGRAMS}: ${qv_shlibdeps_err}${qv_shlibdeps}")
endif()
set(qv_depends "${CMAKE_MATCH_1}")
string(REGEX REPLACE "(^|, )(libssl3( \\([^)]*\\))?)(,|$)" "\\1\\2 | libssl3t64\\4"
       qv_depends "${qv_depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${qv_depends}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
