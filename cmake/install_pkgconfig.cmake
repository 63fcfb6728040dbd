# Run at install time (Packaging.cmake): writes
# <prefix>/lib/pkgconfig/<VOX_PC_NAME>.pc for the prefix being installed to.
# A library's file links it (VOX_PC_LIBRARY); the umbrella file has no
# library of its own and requires the others (VOX_PC_REQUIRES). Every file
# names the folder of the shipped models as `modeldir`
# (`pkg-config --variable=modeldir voicekit`).
# Outside the directories the dynamic loader searches by itself, Libs also
# records the library directory as the program's run path, so that a program
# built with `cc app.c $(pkg-config --cflags --libs <name>)` runs as it is.
set(libdir "${CMAKE_INSTALL_PREFIX}/lib")
set(run_path "")
if(NOT libdir MATCHES "^/(usr/)?lib(64)?$")
  set(run_path " -Wl,-rpath,\${libdir}")
endif()
set(libs_line "")
if(VOX_PC_LIBRARY)
  set(libs_line "Libs: -L\${libdir}${run_path} -l${VOX_PC_LIBRARY}\n")
endif()
set(requires_line "")
if(VOX_PC_REQUIRES)
  set(requires_line "Requires: ${VOX_PC_REQUIRES}\n")
endif()
# A scratch file of its own per destination: installs to several prefixes
# may run at once from one build tree.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(scratch "${VOX_PC_SCRATCH}/${destination}/${VOX_PC_NAME}.pc")
file(WRITE "${scratch}" "prefix=${CMAKE_INSTALL_PREFIX}
libdir=\${prefix}/lib
includedir=\${prefix}/include
modeldir=\${prefix}/${VOX_PC_MODEL_DIR}

Name: ${VOX_PC_NAME}
Description: ${VOX_PC_DESCRIPTION}
Version: ${VOX_PC_VERSION}
${requires_line}${libs_line}Cflags: -I\${includedir}
")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/pkgconfig" TYPE FILE FILES "${scratch}")
