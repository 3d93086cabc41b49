# Rewrites the demo page's ping interval in a copy of the app (see tavin_add_packed_launcher).
file(READ ${FILE} text)
string(REGEX REPLACE "const ALIVE_EVERY_MS = [0-9]+;" "const ALIVE_EVERY_MS = ${ALIVE_MS};" patched "${text}")
if(patched STREQUAL text)
  message(FATAL_ERROR "SetAliveInterval: no ALIVE_EVERY_MS constant in ${FILE}")
endif()
file(WRITE ${FILE} "${patched}")
