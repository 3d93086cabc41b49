# `make package`: the target tavin_deb writes ${CMAKE_BINARY_DIR}/<appid>_<version>_<arch>.deb with
# packaging/make_deb.py, and tavin_rpm ${CMAKE_BINARY_DIR}/<appid>-<version>-1.<arch>.rpm with
# packaging/make_rpm.py, both from what `make` built. Each strips the bare launcher (keeping its
# debug information under package/debug/.build-id/), appends the app's pack to the stripped copy,
# stages the install of the component "lumero" for /usr beside it, and adds the package's own files.

# The vendor's package repositories, as tavin-repo writes them (apt/ and rpm/ under one address):
# with both set, the Debian package carries the key and offers to add the apt repository.
set(TAVIN_PACKAGE_REPO_URL "" CACHE STRING
    "Address of the vendor's package repositories (tavin-repo's folder), no trailing slash; empty: none offered")
set(TAVIN_PACKAGE_REPO_KEY "" CACHE FILEPATH "The repositories' OpenPGP public key (tavin-repo's archive-keyring.gpg)")
if(TAVIN_PACKAGE_REPO_URL)
  if(NOT TAVIN_PACKAGE_REPO_URL MATCHES "^https?://[A-Za-z0-9._~:/@%+-]+[A-Za-z0-9._~:@%+-]$")
    message(FATAL_ERROR "TAVIN_PACKAGE_REPO_URL \"${TAVIN_PACKAGE_REPO_URL}\": an http:// or https:// address "
                        "without spaces, quotes or a trailing slash")
  endif()
  if(NOT TAVIN_PACKAGE_REPO_KEY OR NOT EXISTS "${TAVIN_PACKAGE_REPO_KEY}")
    message(FATAL_ERROR "TAVIN_PACKAGE_REPO_URL needs TAVIN_PACKAGE_REPO_KEY, the file of the repositories' "
                        "public key (tavin-repo writes it as archive-keyring.gpg)")
  endif()
  get_filename_component(TAVIN_PACKAGE_REPO_KEY "${TAVIN_PACKAGE_REPO_KEY}" ABSOLUTE)
  set(tavin_repo_key_depends "${TAVIN_PACKAGE_REPO_KEY}")
endif()

function(tavin_json_text name)
  string(REPLACE "\\" "\\\\" text "${${name}}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${name}_json "${text}" PARENT_SCOPE)
endfunction()
foreach(setting TAVIN_APP_DIR TAVIN_APP_NAME TAVIN_MAKER TAVIN_APP_COMMENT TAVIN_APP_MAINTAINER TAVIN_APP_COPYRIGHT CMAKE_BINARY_DIR
                TAVIN_PACKAGE_REPO_KEY)
  tavin_json_text(${setting})
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/package.json CONTENT "{
  \"build_dir\": \"${CMAKE_BINARY_DIR_json}\",
  \"bare\": \"$<TARGET_FILE:lumero-bare>\",
  \"pack_tool\": \"$<TARGET_FILE:tavin-pack>\",
  \"app_dir\": \"${TAVIN_APP_DIR_json}\",
  \"app_id\": \"${TAVIN_APP_ID}\",
  \"app_name\": \"${TAVIN_APP_NAME_json}\",
  \"maker\": \"${TAVIN_MAKER_json}\",
  \"comment\": \"${TAVIN_APP_COMMENT_json}\",
  \"maintainer\": \"${TAVIN_APP_MAINTAINER_json}\",
  \"copyright\": \"${TAVIN_APP_COPYRIGHT_json}\",
  \"site_url\": \"${TAVIN_SITE_URL}\",
  \"repo_url\": \"${TAVIN_PACKAGE_REPO_URL}\",
  \"repo_key\": \"${TAVIN_PACKAGE_REPO_KEY_json}\",
  \"strip\": \"${CMAKE_STRIP}\",
  \"objcopy\": \"${CMAKE_OBJCOPY}\"
}
")
set(tavin_package_scripts ${PROJECT_SOURCE_DIR}/packaging/package_parts.py ${tavin_repo_key_depends})
add_custom_target(tavin_deb
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/make_deb.py ${CMAKE_BINARY_DIR}/package/package.json
  DEPENDS lumero_packed tavin-pack ${PROJECT_SOURCE_DIR}/packaging/make_deb.py ${tavin_package_scripts}
  COMMENT "Making the Debian package of ${TAVIN_APP_ID}"
  VERBATIM)
add_custom_target(tavin_rpm
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/make_rpm.py ${CMAKE_BINARY_DIR}/package/package.json
  DEPENDS lumero_packed tavin-pack ${PROJECT_SOURCE_DIR}/packaging/make_rpm.py ${tavin_package_scripts}
  COMMENT "Making the RPM of ${TAVIN_APP_ID}"
  VERBATIM)
# Both write the one debug tree of the build folder: one after the other.
add_dependencies(tavin_rpm tavin_deb)
