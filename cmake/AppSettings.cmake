# Checks the vendor's app settings at configure time, with a clear message for each mistake, and
# derives where the icon goes (TAVIN_ICON_DIR, TAVIN_ICON_EXT).

# The app id names the executable, the package, the desktop entry and the link scheme: lower-case
# letters, digits, "+", "-" and ".", starting with a letter (what both a package name and a URL
# scheme allow), and no name the build folder already uses.
if(NOT TAVIN_APP_ID MATCHES "^[a-z][a-z0-9+.-]+$")
  message(FATAL_ERROR "TAVIN_APP_ID \"${TAVIN_APP_ID}\": use lower-case letters, digits, \"+\", \"-\" and \".\", "
                      "starting with a letter, at least two characters (it names the package and the link scheme)")
endif()
if(TAVIN_APP_ID MATCHES "^(lumero-test|lumero-bare|lumero-test-bare|tavin-pack|tavin-pack-test|tavin-publish|tavin-publish-test|demo\\.pack|packs)$")
  message(FATAL_ERROR "TAVIN_APP_ID \"${TAVIN_APP_ID}\" is the name of one of the build's own programs")
endif()
if(TAVIN_APP_NAME STREQUAL "" OR TAVIN_APP_NAME MATCHES "[\n\r\t\\\\\"]")
  message(FATAL_ERROR "TAVIN_APP_NAME must be a non-empty name without quotes, backslashes or control characters")
endif()
# The maker's name begins every window title and message and, in lower case, names the folder of
# the data folder: one plain word or a few, no path separators.
if(NOT TAVIN_MAKER MATCHES "^[A-Za-z0-9][A-Za-z0-9 ._+-]*$" OR TAVIN_MAKER MATCHES " $")
  message(FATAL_ERROR "TAVIN_MAKER \"${TAVIN_MAKER}\": use letters, digits, spaces, \".\", \"_\", \"+\" and \"-\", "
                      "starting with a letter or digit (it names the data folder, in lower case)")
endif()
string(LENGTH "${TAVIN_MAKER}" maker_length)
if(maker_length GREATER 64)
  message(FATAL_ERROR "TAVIN_MAKER: at most 64 characters")
endif()
string(TOLOWER "${TAVIN_MAKER}" TAVIN_MAKER_FOLDER)
string(TOLOWER "${TAVIN_TEST_MAKER}" TAVIN_TEST_MAKER_FOLDER)
if(TAVIN_APP_COMMENT MATCHES "[\n\r\t]")
  message(FATAL_ERROR "TAVIN_APP_COMMENT must be one line")
endif()
if(NOT TAVIN_APP_CATEGORIES MATCHES "^([A-Za-z0-9-]+;)+$")
  message(FATAL_ERROR "TAVIN_APP_CATEGORIES \"${TAVIN_APP_CATEGORIES}\": names each followed by \";\", e.g. Office;Viewer;")
endif()
if(NOT TAVIN_APP_MAINTAINER MATCHES "^[^<>\n]+ <[^<>@ \n]+@[^<> \n]+>$")
  message(FATAL_ERROR "TAVIN_APP_MAINTAINER \"${TAVIN_APP_MAINTAINER}\": write it as Name <address>")
endif()
# A published build may need a newer launcher than this one, compared number by number; the default
# channel is one a manifest can name.
if(NOT TAVIN_LAUNCHER_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "TAVIN_LAUNCHER_VERSION \"${TAVIN_LAUNCHER_VERSION}\": digits and dots, such as 1.2.0")
endif()
if(NOT TAVIN_DEFAULT_CHANNEL MATCHES "^[a-z0-9][a-z0-9._-]*$")
  message(FATAL_ERROR "TAVIN_DEFAULT_CHANNEL \"${TAVIN_DEFAULT_CHANNEL}\": lower-case letters, digits, \".\", \"_\" and \"-\"")
endif()

# The app folder: web/index.html, and web/build.json naming this app (tavin-pack checks the same
# when it packs, so a later edit is caught too).
get_filename_component(TAVIN_APP_DIR "${TAVIN_APP_DIR}" ABSOLUTE)
set(record "${TAVIN_APP_DIR}/web/build.json")
if(NOT EXISTS "${TAVIN_APP_DIR}/web/index.html")
  message(FATAL_ERROR "TAVIN_APP_DIR \"${TAVIN_APP_DIR}\": web/index.html is missing (the app's root page)")
endif()
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "TAVIN_APP_DIR \"${TAVIN_APP_DIR}\": web/build.json is missing (it names the app, its "
                      "version and build number: {\"app\": \"${TAVIN_APP_ID}\", \"version\": \"1.0.0\", \"build\": 1})")
endif()
file(READ "${record}" text)
string(JSON app ERROR_VARIABLE json_error GET "${text}" app)
if(json_error OR NOT app STREQUAL TAVIN_APP_ID)
  if(json_error)
    set(app "missing or unreadable")
  else()
    set(app "\"${app}\"")
  endif()
  message(FATAL_ERROR "${record}: \"app\" is ${app}, but TAVIN_APP_ID is \"${TAVIN_APP_ID}\"")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${record}")

# The icon: SVG goes to hicolor's scalable folder, PNG to the folder of its size (square, one of
# the theme's sizes).
get_filename_component(TAVIN_APP_ICON "${TAVIN_APP_ICON}" ABSOLUTE)
if(NOT EXISTS "${TAVIN_APP_ICON}")
  message(FATAL_ERROR "TAVIN_APP_ICON \"${TAVIN_APP_ICON}\" does not exist")
endif()
file(READ "${TAVIN_APP_ICON}" head LIMIT 24 HEX)
if(head MATCHES "^89504e470d0a1a0a........49484452(........)(........)$")
  math(EXPR width "0x${CMAKE_MATCH_1}")
  math(EXPR height "0x${CMAKE_MATCH_2}")
  if(NOT width EQUAL height OR NOT width MATCHES "^(16|22|24|32|48|64|96|128|256|512)$")
    message(FATAL_ERROR "TAVIN_APP_ICON: a PNG icon must be square and 16, 22, 24, 32, 48, 64, 96, 128, 256 or "
                        "512 pixels wide (this one is ${width}x${height}); an SVG icon fits any size")
  endif()
  set(TAVIN_ICON_DIR "icons/hicolor/${width}x${height}/apps")
  set(TAVIN_ICON_EXT png)
else()
  file(READ "${TAVIN_APP_ICON}" svg LIMIT 4096)
  if(NOT svg MATCHES "<svg[ \t\r\n>]")
    message(FATAL_ERROR "TAVIN_APP_ICON \"${TAVIN_APP_ICON}\" is neither a PNG nor an SVG image")
  endif()
  set(TAVIN_ICON_DIR "icons/hicolor/scalable/apps")
  set(TAVIN_ICON_EXT svg)
endif()
# Background updates: compiled in as a C++ bool and an interval in seconds.
if(NOT TAVIN_BACKGROUND_UPDATE_HOURS MATCHES "^[1-9][0-9]*$" OR TAVIN_BACKGROUND_UPDATE_HOURS GREATER 8760)
  message(FATAL_ERROR "TAVIN_BACKGROUND_UPDATE_HOURS \"${TAVIN_BACKGROUND_UPDATE_HOURS}\": a whole number of hours from 1 to 8760")
endif()
if(TAVIN_BACKGROUND_UPDATES)
  set(tavin_background_updates true)
else()
  set(tavin_background_updates false)
endif()
math(EXPR tavin_background_seconds "${TAVIN_BACKGROUND_UPDATE_HOURS} * 3600")
