# Build records (shared with the updater) and the routes of both modes.
add_library(tavin_buildinfo STATIC build_info.cpp)
target_include_directories(tavin_buildinfo PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tavin_buildinfo PUBLIC Boost::json tavin_common tavin_pack)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/routes.cpp)
  add_library(tavin_routes STATIC routes.cpp status.cpp content_server.cpp)
  target_include_directories(tavin_routes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tavin_routes PUBLIC tavin_buildinfo tavin_common tavin_pack tavin_web tavin_http
                                            tavin_delivery)
endif()
