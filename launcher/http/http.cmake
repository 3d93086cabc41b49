# The loopback HTTP server: connection loop, request parsing (Beast's basic_parser), reply writer.
add_library(tavin_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_writer.cpp)
target_include_directories(tavin_http PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tavin_http PUBLIC Threads::Threads PRIVATE Boost::headers)
