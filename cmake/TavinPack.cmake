# Appending a web application to a launcher executable.
#
#   tavin_add_packed_launcher(<target> <bare-exe-target> <output-name> [APP_DIR <folder>] [TOOL <target>])
#
# adds <target> (part of ALL), which writes ${CMAKE_BINARY_DIR}/<output-name>: the bare executable with
# the packed app folder (APP_DIR, default the demo app in webapp/) appended by TOOL (default
# tavin-pack, which checks web/build.json names the app id it was built with). It is rebuilt when the
# executable, the pack builder or any file under the app folder changes, or a file is added, removed
# or renamed there. <target> must differ from <output-name> (Ninja cannot have a target and a
# file of the same name in the top build folder), e.g. tavin_add_packed_launcher(lumero_packed
# lumero-bare lumero).
set(TAVIN_WEBAPP_DIR ${CMAKE_CURRENT_LIST_DIR}/../webapp)
cmake_path(NORMAL_PATH TAVIN_WEBAPP_DIR)

# The files of an app folder, and a listing of their names (<listing>) that changes whenever one is
# added, removed or renamed. The glob is checked again at every build (CONFIGURE_DEPENDS), which
# rewrites the listing when the names differ; a pack depends on the listing as well as on the
# files, so a removal or a rename repacks too (a dependency on files alone misses a file that is gone).
function(tavin_webapp_files out listing)
  set(dir ${TAVIN_WEBAPP_DIR})
  if(ARGC GREATER 2)
    set(dir ${ARGV2})
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/web/* ${dir}/content/*)
  string(REPLACE ";" "\n" names "${files}")
  set(old "")
  if(EXISTS ${listing})
    file(READ ${listing} old)
  endif()
  if(NOT old STREQUAL "${names}\n")
    file(WRITE ${listing} "${names}\n")
  endif()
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
  set(listing ${CMAKE_BINARY_DIR}/packs/${output}.files)
  tavin_webapp_files(files ${listing} ${ARG_APP_DIR})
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
    DEPENDS ${ARG_TOOL} ${bare} ${files} ${listing} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SetAliveInterval.cmake
    COMMENT "Packing ${ARG_APP_DIR} into ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

# The demo app as a stand-alone pack (base 0), for content-server mode and tests.
function(tavin_add_demo_pack)
  set(listing ${CMAKE_BINARY_DIR}/packs/demo.pack.files)
  tavin_webapp_files(files ${listing})
  set(out ${CMAKE_BINARY_DIR}/demo.pack)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tavin-pack-test --pack-only ${TAVIN_WEBAPP_DIR} ${out}
    DEPENDS tavin-pack-test ${files} ${listing}
    COMMENT "Packing the demo web application into demo.pack"
    VERBATIM)
  add_custom_target(demo_pack ALL DEPENDS ${out})
endfunction()
