# Copies public header IN to OUT with its includes of the other public
# headers (HEADERS, comma-separated names) written as <voicekit/NAME>.
file(READ "${IN}" text)
string(REPLACE "," ";" names "${HEADERS}")
foreach(name IN LISTS names)
  string(REPLACE "#include \"${name}\"" "#include <voicekit/${name}>" text "${text}")
endforeach()
file(WRITE "${OUT}" "${text}")
