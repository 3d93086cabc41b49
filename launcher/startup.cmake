# Start-up and lifetime: the command line, the data directory, the browser window, fatal reports,
# the probe for a running instance and the idle watchdog. main.cpp wires every component into the
# two executables.
add_library(tavin_startup STATIC flags.cpp startup.cpp platform_other.cpp)
target_include_directories(tavin_startup PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tavin_startup PUBLIC tavin_common Boost::json tavin_curl Threads::Threads)

set(TAVIN_COMPONENT_LIBS tavin_pack tavin_http tavin_web tavin_delivery tavin_updater tavin_routes)
set(_tavin_missing "")
foreach(lib ${TAVIN_COMPONENT_LIBS})
  if(NOT TARGET ${lib})
    list(APPEND _tavin_missing ${lib})
  endif()
endforeach()

if(_tavin_missing)
  message(STATUS "lumero executables wait for: ${_tavin_missing}")
else()
  add_executable(lumero-bare main.cpp)
  target_link_libraries(lumero-bare PRIVATE tavin_settings tavin_startup ${TAVIN_COMPONENT_LIBS})
  add_executable(lumero-test-bare main.cpp)
  target_link_libraries(lumero-test-bare PRIVATE tavin_settings_test tavin_startup ${TAVIN_COMPONENT_LIBS})
  if(COMMAND tavin_add_packed_launcher)
    tavin_add_packed_launcher(lumero_packed lumero-bare lumero)
    tavin_add_packed_launcher(lumero_test_packed lumero-test-bare lumero-test ALIVE_MS 1000)
  endif()
endif()
