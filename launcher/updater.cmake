# libcurl, loaded when the first request is made (see curl_loader.h); only its headers at build time.
add_library(tavin_curl STATIC curl_loader.cpp)
target_include_directories(tavin_curl PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                             $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tavin_curl PUBLIC ${CMAKE_DL_LIBS})

# The updater: install recovery, error wording and the update run, plus the test update site's
# certificates that the test build trusts.
add_library(tavin_updater STATIC recovery.cpp error_wording.cpp update.cpp)
target_include_directories(tavin_updater PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tavin_updater PUBLIC tavin_curl OpenSSL::Crypto OpenSSL::SSL Boost::json tavin_buildinfo
                                           tavin_web tavin_common)

# The HTTPS test update site's CA and server certificate, made once per build folder.
set(TAVIN_TESTSITE_DIR ${CMAKE_BINARY_DIR}/testsite)
add_custom_command(
  OUTPUT ${TAVIN_TESTSITE_DIR}/ca.pem ${TAVIN_TESTSITE_DIR}/server.pem ${TAVIN_TESTSITE_DIR}/server.key
  COMMAND ${PROJECT_SOURCE_DIR}/tests/testsite/make_certs.sh ${TAVIN_TESTSITE_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/testsite/make_certs.sh
  COMMENT "Making the test update site's certificates"
  VERBATIM)
add_custom_target(tavin_testsite ALL DEPENDS ${TAVIN_TESTSITE_DIR}/ca.pem ${TAVIN_TESTSITE_DIR}/server.pem)
