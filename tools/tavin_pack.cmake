# The pack builder for the vendor's engineers, written on libzip.
add_executable(tavin-pack ${CMAKE_CURRENT_LIST_DIR}/tavin_pack.cpp)
target_link_libraries(tavin-pack PRIVATE PkgConfig::LIBZIP)
tavin_add_demo_pack()
