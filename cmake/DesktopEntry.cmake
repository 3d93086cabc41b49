# Runs at install time (from the install(CODE) of the top CMakeLists.txt): writes the desktop entry
# for the prefix being installed to and installs it, so the manifest lists it like any other file.

# Exec value for a path: bare when it holds only safe characters, otherwise double-quoted with the
# escapes of the desktop entry format (inside quotes: \" \` \$ \\; then \ doubled again for the
# value's own escaping; % doubled for field codes).
function(tavin_desktop_exec path out)
  if(path MATCHES "^[A-Za-z0-9/._+-]+$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\\\\\" q "${path}")
  string(REPLACE "\"" "\\\\\"" q "${q}")
  string(REPLACE "`" "\\\\`" q "${q}")
  string(REPLACE "$" "\\\\$" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  if(q MATCHES "[\n\r\t]")
    message(FATAL_ERROR "Install prefix holds a control character: ${path}")
  endif()
  set(${out} "\"${q}\"" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${TAVIN_BINDIR}")
  set(bindir "${TAVIN_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${TAVIN_BINDIR}")
endif()
if(IS_ABSOLUTE "${TAVIN_DATADIR}")
  set(datadir "${TAVIN_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${TAVIN_DATADIR}")
endif()
cmake_path(NORMAL_PATH bindir)
tavin_desktop_exec("${bindir}/${TAVIN_APP_ID}" TAVIN_DESKTOP_EXEC)

# One staging folder per destination, so installs to different prefixes never share a file.
string(SHA1 key "$ENV{DESTDIR}|${datadir}|${TAVIN_DESKTOP_EXEC}")
set(staged "${TAVIN_DESKTOP_STAGING}/${key}/${TAVIN_APP_ID}.desktop")
configure_file("${TAVIN_DESKTOP_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${staged}")
file(REMOVE_RECURSE "${TAVIN_DESKTOP_STAGING}/${key}")
