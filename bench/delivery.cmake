# Delivery micro-benchmarks: Range parsing, the multipart body, date parsing, sniffing, type lookup.
add_executable(delivery_bench ${CMAKE_CURRENT_LIST_DIR}/delivery_bench.cpp)
target_link_libraries(delivery_bench PRIVATE tavin_delivery benchmark::benchmark)
