# Appending the demo web application to a launcher executable.
#
#   tavin_add_packed_launcher(<target> <bare-exe-target> <output-name>)
#
# adds <target> (part of ALL), which writes ${CMAKE_BINARY_DIR}/<output-name>: the bare executable with
# the packed webapp/ folder appended. It is rebuilt when the executable, the pack builder or any file
# under webapp/ changes. <target> must differ from <output-name> (Ninja cannot have a target and a
# file of the same name in the top build folder), e.g. tavin_add_packed_launcher(lumero_packed
# lumero-bare lumero).
set(TAVIN_WEBAPP_DIR ${CMAKE_CURRENT_LIST_DIR}/../webapp)
cmake_path(NORMAL_PATH TAVIN_WEBAPP_DIR)

function(tavin_webapp_files out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${TAVIN_WEBAPP_DIR}/web/* ${TAVIN_WEBAPP_DIR}/content/*)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

#
# An optional ALIVE_MS <n> packs a copy of the app whose page pings every <n> ms instead of every
# 10 s: the test build, whose idle limits are divided by ten, needs its pings ten times as often.
function(tavin_add_packed_launcher target bare output)
  cmake_parse_arguments(ARG "" "ALIVE_MS" "" ${ARGN})
  if(target STREQUAL output)
    message(FATAL_ERROR "tavin_add_packed_launcher: target '${target}' must differ from its output name")
  endif()
  tavin_webapp_files(files)
  set(out ${CMAKE_BINARY_DIR}/${output})
  set(webapp ${TAVIN_WEBAPP_DIR})
  set(copy_step "")
  if(ARG_ALIVE_MS)
    set(webapp ${CMAKE_BINARY_DIR}/webapp-${output})
    set(copy_step
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${webapp}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${TAVIN_WEBAPP_DIR} ${webapp}
      COMMAND ${CMAKE_COMMAND} -DFILE=${webapp}/web/app.js -DALIVE_MS=${ARG_ALIVE_MS}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SetAliveInterval.cmake)
  endif()
  add_custom_command(
    OUTPUT ${out}
    ${copy_step}
    COMMAND tavin-pack $<TARGET_FILE:${bare}> ${webapp} ${out}
    DEPENDS tavin-pack ${bare} ${files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SetAliveInterval.cmake
    COMMENT "Packing the demo web application into ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

# The demo app as a stand-alone pack (base 0), for content-server mode and tests.
function(tavin_add_demo_pack)
  tavin_webapp_files(files)
  set(out ${CMAKE_BINARY_DIR}/demo.pack)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tavin-pack --pack-only ${TAVIN_WEBAPP_DIR} ${out}
    DEPENDS tavin-pack ${files}
    COMMENT "Packing the demo web application into demo.pack"
    VERBATIM)
  add_custom_target(demo_pack ALL DEPENDS ${out})
endfunction()
