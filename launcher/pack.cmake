# The pack reader: our own ZIP reader over positioned reads, Deflate through libdeflate.
add_library(tavin_pack STATIC ${CMAKE_CURRENT_LIST_DIR}/pack.cpp)
target_include_directories(tavin_pack PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavin_pack PUBLIC tavin_common PRIVATE PkgConfig::DEFLATE)
