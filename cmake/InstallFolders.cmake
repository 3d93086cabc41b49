# Runs at install time, twice (from the top CMakeLists.txt's install(CODE)). With TAVIN_FOLDERS_STEP
# "before" it notes which folders the install is about to create: each destination folder and its
# missing parents. With "after" it adds those that now exist to the folder list TAVIN_INSTALL_FOLDERS,
# which `make uninstall` reads to remove them again once they are empty. The list keeps the folders
# of earlier installs from the same build folder, deepest first. A staged install (DESTDIR) records
# nothing: its folders belong to the package made from it.

function(tavin_install_dir dir out)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

if(TAVIN_FOLDERS_STEP STREQUAL "before")
  set(TAVIN_NEW_FOLDERS "")
  tavin_install_dir("${TAVIN_BINDIR}" bindir)
  tavin_install_dir("${TAVIN_DATADIR}" datadir)
  set(destinations "${bindir}" "${datadir}/applications" "${datadir}/${TAVIN_ICON_DIR}")
  # A folder name holding ";" or a line break cannot go in the list: such folders stay.
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT "${bindir}${datadir}" MATCHES "[;\n\r]")
    foreach(dir IN LISTS destinations)
      while(NOT EXISTS "${dir}")
        list(APPEND TAVIN_NEW_FOLDERS "${dir}")
        cmake_path(GET dir PARENT_PATH parent)
        if(parent STREQUAL dir)
          break()
        endif()
        set(dir "${parent}")
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES TAVIN_NEW_FOLDERS)
  endif()
elseif(TAVIN_FOLDERS_STEP STREQUAL "after" AND TAVIN_NEW_FOLDERS)
  set(folders "")
  if(EXISTS "${TAVIN_INSTALL_FOLDERS}")
    file(STRINGS "${TAVIN_INSTALL_FOLDERS}" folders)
  endif()
  foreach(dir IN LISTS TAVIN_NEW_FOLDERS)
    if(IS_DIRECTORY "${dir}")
      list(APPEND folders "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders ORDER DESCENDING)  # a folder's subfolders sort before it
  list(JOIN folders "\n" text)
  file(WRITE "${TAVIN_INSTALL_FOLDERS}" "${text}\n")
endif()
