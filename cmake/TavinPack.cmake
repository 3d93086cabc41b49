# Appending a web application to a launcher executable.
#
#   tavin_add_packed_launcher(<target> <bare-exe-target> <output-name> [APP_DIR <folder>] [TOOL <target>])
#
# adds <target> (part of ALL), which writes ${CMAKE_BINARY_DIR}/<output-name>: the bare executable with
# the packed app folder (APP_DIR, default the demo app in webapp/) appended by TOOL (default
# tavin-pack, which checks web/build.json names the app id it was built with). It is rebuilt when the
# executable, the pack builder or any file under the app folder changes. <target> must differ from <output-name> (Ninja cannot have a target and a
# file of the same name in the top build folder), e.g. tavin_add_packed_launcher(lumero_packed
# lumero-bare lumero).
set(TAVIN_WEBAPP_DIR ${CMAKE_CURRENT_LIST_DIR}/../webapp)
cmake_path(NORMAL_PATH TAVIN_WEBAPP_DIR)

function(tavin_webapp_files out)
  set(dir ${TAVIN_WEBAPP_DIR})
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/web/* ${dir}/content/*)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

#
# An optional ALIVE_MS <n> packs a copy of the app whose page pings every <n> ms instead of every
# 10 s: the test build, whose idle limits are divided by ten, needs its pings ten times as often.
function(tavin_add_packed_launcher target bare output)
  cmake_parse_arguments(ARG "" "ALIVE_MS;APP_DIR;TOOL" "" ${ARGN})
  if(NOT ARG_APP_DIR)
    set(ARG_APP_DIR ${TAVIN_WEBAPP_DIR})
  endif()
  if(NOT ARG_TOOL)
    set(ARG_TOOL tavin-pack)
  endif()
  if(target STREQUAL output)
    message(FATAL_ERROR "tavin_add_packed_launcher: target '${target}' must differ from its output name")
  endif()
  tavin_webapp_files(files ${ARG_APP_DIR})
  set(out ${CMAKE_BINARY_DIR}/${output})
  set(webapp ${ARG_APP_DIR})
  set(copy_step "")
  if(ARG_ALIVE_MS)
    set(webapp ${CMAKE_BINARY_DIR}/webapp-${output})
    set(copy_step
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${webapp}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${ARG_APP_DIR} ${webapp}
      COMMAND ${CMAKE_COMMAND} -DFILE=${webapp}/web/app.js -DALIVE_MS=${ARG_ALIVE_MS}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SetAliveInterval.cmake)
  endif()
  add_custom_command(
    OUTPUT ${out}
    ${copy_step}
    COMMAND ${ARG_TOOL} $<TARGET_FILE:${bare}> ${webapp} ${out}
    DEPENDS ${ARG_TOOL} ${bare} ${files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SetAliveInterval.cmake
    COMMENT "Packing ${ARG_APP_DIR} into ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

# The demo app as a stand-alone pack (base 0), for content-server mode and tests.
function(tavin_add_demo_pack)
  tavin_webapp_files(files)
  set(out ${CMAKE_BINARY_DIR}/demo.pack)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tavin-pack-test --pack-only ${TAVIN_WEBAPP_DIR} ${out}
    DEPENDS tavin-pack-test ${files}
    COMMENT "Packing the demo web application into demo.pack"
    VERBATIM)
  add_custom_target(demo_pack ALL DEPENDS ${out})
endfunction()
