# The update publisher for the vendor's engineers (and the update tests).
add_executable(tavin-publish ${CMAKE_CURRENT_LIST_DIR}/tavin_publish.cpp)
target_link_libraries(tavin-publish PRIVATE OpenSSL::Crypto Boost::json)
