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

function(tavin_add_packed_launcher target bare output)
  if(target STREQUAL output)
    message(FATAL_ERROR "tavin_add_packed_launcher: target '${target}' must differ from its output name")
  endif()
  tavin_webapp_files(files)
  set(out ${CMAKE_BINARY_DIR}/${output})
  add_custom_command(
    OUTPUT ${out}
    COMMAND tavin-pack $<TARGET_FILE:${bare}> ${TAVIN_WEBAPP_DIR} ${out}
    DEPENDS tavin-pack ${bare} ${files}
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
