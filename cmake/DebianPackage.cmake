# `make package`: the target tavin_deb writes ${CMAKE_BINARY_DIR}/<appid>_<version>_<arch>.deb with
# packaging/make_deb.py, from what `make` built. The script strips the bare launcher (keeping its
# debug information under package/debug/.build-id/), appends the app's pack to the stripped copy,
# stages the install of the component "lumero" for /usr beside it, and adds the package's own files.
function(tavin_json_text name)
  string(REPLACE "\\" "\\\\" text "${${name}}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${name}_json "${text}" PARENT_SCOPE)
endfunction()
foreach(setting TAVIN_APP_DIR TAVIN_APP_NAME TAVIN_MAKER TAVIN_APP_COMMENT TAVIN_APP_MAINTAINER TAVIN_APP_COPYRIGHT CMAKE_BINARY_DIR)
  tavin_json_text(${setting})
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/deb.json CONTENT "{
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
  \"strip\": \"${CMAKE_STRIP}\",
  \"objcopy\": \"${CMAKE_OBJCOPY}\"
}
")
add_custom_target(tavin_deb
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/make_deb.py ${CMAKE_BINARY_DIR}/package/deb.json
  DEPENDS lumero_packed tavin-pack ${PROJECT_SOURCE_DIR}/packaging/make_deb.py
  COMMENT "Making the Debian package of ${TAVIN_APP_ID}"
  VERBATIM)
