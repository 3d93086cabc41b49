# Pack reader micro-benchmarks: indexing cost per entry, and whole-entry reads against zlib.
find_package(ZLIB REQUIRED)
add_executable(pack_bench ${CMAKE_CURRENT_LIST_DIR}/pack_bench.cpp)
target_link_libraries(pack_bench PRIVATE tavin_pack benchmark::benchmark PkgConfig::LIBZIP ZLIB::ZLIB)
