# The version every build carries, one that grows with each commit in the
# form Debian orders: PROJECT_VERSION+git<commits>.<commit>, e.g.
# 0.1.0+git1234.1a2b3c4. The package's version is this one with its Debian
# revision (-1); the info file and `quorbel --version` carry it too, and the
# commit count is the build number.
#
# A build outside a git checkout (the package's, from an exported tree) is
# given QUORBEL_VERSION; one with neither is PROJECT_VERSION, build 0.
set(QUORBEL_VERSION "" CACHE STRING "The full version; from git when empty")

# The package's version of the checked-out commit (scripts/package-version),
# less its Debian revision.
function(quorbel_version_from_git out_version)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/.git)
    return()
  endif()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-version
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT version MATCHES "^(.+)-[0-9]+$")
    return()
  endif()
  set(${out_version} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(quorbel_version "${QUORBEL_VERSION}")
if(quorbel_version STREQUAL "")
  set(quorbel_version "${PROJECT_VERSION}")
  quorbel_version_from_git(quorbel_version)
endif()
if(NOT quorbel_version MATCHES "^[0-9][0-9.]*(\\+git[0-9]+\\.[0-9a-f]+)?$")
  message(FATAL_ERROR "QUORBEL_VERSION \"${quorbel_version}\" is not VERSION[+gitCOUNT.COMMIT]")
endif()
set(QUORBEL_VERSION_FULL "${quorbel_version}")
if(quorbel_version MATCHES "\\+git([0-9]+)\\.")
  set(QUORBEL_BUILD_NUMBER "${CMAKE_MATCH_1}")
else()
  set(QUORBEL_BUILD_NUMBER 0)
endif()
message(STATUS "Quorbel version ${QUORBEL_VERSION_FULL} (build ${QUORBEL_BUILD_NUMBER})")
