# The request guard, the router and the reply forms shared by both serving modes.
add_library(tavin_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_forms.cpp)
target_include_directories(tavin_web PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavin_web PUBLIC tavin_http)
