# Media types, sniffing, content delivery and file delivery.
add_library(tavin_delivery STATIC
  delivery/media_types.cpp
  delivery/sniff.cpp
  delivery/http_date.cpp
  delivery/byte_ranges.cpp
  delivery/content_delivery.cpp
  delivery/file_source.cpp
  delivery/file_delivery.cpp)
target_include_directories(tavin_delivery PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tavin_delivery PUBLIC tavin_web tavin_common OpenSSL::Crypto)
