# The loopback server under load (driven by bench/http_bench.sh, side by side with nginx).
add_executable(http_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_link_libraries(http_bench_server PRIVATE tavin_web)
