# Installation and binary packages:
#   cmake --build build && cmake --install build --prefix /opt/voicekit
#   cpack --config build/CPackConfig.cmake      (TGZ and the .deb packages, in build/packages/)
#
# Under the prefix:
#   lib/lib<name>.so.<version>, its SONAME link and the development link
#   lib/pkgconfig/<name>.pc           one per library, and voicekit.pc for all of them
#   lib/cmake/voicekit/               find_package(voicekit CONFIG): voicekit::<name>, voicekit::voicekit
#   include/voicekit/*.h              the public headers, as they stand in include/voicekit/
#   share/voicekit/*.vxm              the shipped models
#   bin/voxproc                       finding the libraries in ../lib
#   lib/ladspa, lib/lv2, lib/gstreamer-1.0   the plug-ins
#   lib/python3/dist-packages/voicekit   the Python package
#
# Every file belongs to one install component, and each component is one
# Debian package (CPACK_DEBIAN_<COMPONENT>_* below):
#   runtime    libvoicekit1           the five shared libraries and the models
#   dev        libvoicekit-dev        headers, development links, .pc files, CMake package
#   tools      voicekit-tools         voxproc
#   plugins    voicekit-plugins       the LADSPA and LV2 plug-ins
#   gstreamer  gstreamer1.0-voicekit  the GStreamer plug-in
#   python     python3-voicekit       the Python package
include(CMakePackageConfigHelpers)

set(VOX_PACKAGE_CMAKE_DIR lib/cmake/voicekit)

# Writes lib/pkgconfig/<name>.pc when installing, since only then is the
# prefix known (cmake --install --prefix, or /usr for the packages).
# LIBRARY is the library it links (none for the umbrella), REQUIRES the
# .pc files it brings in.
function(vox_install_pkgconfig name)
  cmake_parse_arguments(P "" "LIBRARY;DESCRIPTION" "REQUIRES" ${ARGN})
  string(REPLACE ";" " " requires "${P_REQUIRES}")
  install(CODE "
    set(VOX_PC_NAME \"${name}\")
    set(VOX_PC_LIBRARY \"${P_LIBRARY}\")
    set(VOX_PC_REQUIRES \"${requires}\")
    set(VOX_PC_DESCRIPTION \"${P_DESCRIPTION}\")
    set(VOX_PC_VERSION \"${PROJECT_VERSION}\")
    set(VOX_PC_MODEL_DIR \"${VOX_PACKAGE_MODEL_DIR}\")
    set(VOX_PC_SCRATCH \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_pkgconfig.cmake\")" COMPONENT dev)
endfunction()

# vox_install_library(<target> [EXPORT_NAME <name>] DESCRIPTION <text>)
# Installs a shared library with its SONAME links (runtime) and development
# link (dev) into the CMake package as voicekit::<EXPORT_NAME> (default: the
# target's name), with its .pc file.
set(vox_pc_libraries)
function(vox_install_library target)
  cmake_parse_arguments(L "" "EXPORT_NAME;DESCRIPTION" "" ${ARGN})
  if(L_EXPORT_NAME)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${L_EXPORT_NAME})
  endif()
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:include>)
  install(TARGETS ${target} EXPORT voicekitTargets
    LIBRARY DESTINATION ${VOX_PACKAGE_LIB_DIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY VOX_INSTALLED_TARGETS ${target})
  vox_install_pkgconfig(${target} LIBRARY $<TARGET_FILE_BASE_NAME:${target}> DESCRIPTION "${L_DESCRIPTION}")
  set(vox_pc_libraries ${vox_pc_libraries} ${target} PARENT_SCOPE)
endfunction()

set(vox_description_voice_changer "three character voices for 16 kHz mono PCM")
set(vox_description_noise_suppressor "noise suppression for 16 kHz mono PCM, with a network run by an inference engine")
set(vox_description_echo_canceller "echo cancellation for 16 kHz mono PCM, with a network run by an inference engine")
foreach(lib voice_changer noise_suppressor echo_canceller)
  if(TARGET ${lib})
    vox_install_library(${lib} DESCRIPTION "voicekit: ${vox_description_${lib}}")
  endif()
endforeach()
if(TARGET vox_engine)
  vox_install_library(vox_engine EXPORT_NAME engine DESCRIPTION "voicekit: the inference engine for the network libraries")
endif()

if(TARGET vox_ref_delay)
  vox_install_library(vox_ref_delay EXPORT_NAME ref_delay
    DESCRIPTION "voicekit: the echo canceller's reference delay estimation and alignment, for hosts")
endif()

# One line to link everything: pkg-config voicekit, voicekit::voicekit.
vox_install_pkgconfig(voicekit REQUIRES ${vox_pc_libraries}
  DESCRIPTION "voicekit: the voice changer, noise suppressor and echo canceller with the inference engine")
add_library(voicekit INTERFACE)
foreach(lib voice_changer noise_suppressor echo_canceller vox_ref_delay vox_engine)
  if(TARGET ${lib})
    target_link_libraries(voicekit INTERFACE ${lib})
  endif()
endforeach()
install(TARGETS voicekit EXPORT voicekitTargets COMPONENT dev)

install(EXPORT voicekitTargets NAMESPACE voicekit:: DESTINATION ${VOX_PACKAGE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/voicekitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/voicekitConfig.cmake
  INSTALL_DESTINATION ${VOX_PACKAGE_CMAKE_DIR}
  PATH_VARS VOX_PACKAGE_MODEL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/voicekitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/voicekitConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/voicekitConfigVersion.cmake DESTINATION ${VOX_PACKAGE_CMAKE_DIR} COMPONENT dev)

# The public headers as they stand in the source tree: include/voicekit/*.h,
# including each other as <voicekit/...>.
file(GLOB vox_public_headers CONFIGURE_DEPENDS ${VOX_PUBLIC_HEADER_DIR}/*.h)
install(FILES ${vox_public_headers} DESTINATION include/voicekit COMPONENT dev)

# The shipped models, where the hosts and vox_engine users look.
file(GLOB vox_models CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/models/*.vxm)
if(vox_models)
  install(FILES ${vox_models} DESTINATION ${VOX_PACKAGE_MODEL_DIR} COMPONENT runtime)
endif()

# The host, finding the libraries in ../lib of wherever it is installed.
if(TARGET voxproc)
  set_target_properties(voxproc PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS voxproc RUNTIME DESTINATION bin COMPONENT tools)
  set_property(GLOBAL APPEND PROPERTY VOX_INSTALLED_TARGETS voxproc)
endif()

# What the install check (the first install rule, in CMakeLists.txt) looks
# for: every built file an install rule takes.
get_property(vox_installed_targets GLOBAL PROPERTY VOX_INSTALLED_TARGETS)
set(vox_check_lines "")
foreach(target IN LISTS vox_installed_targets)
  string(APPEND vox_check_lines "  \"${target}|$<TARGET_FILE:${target}>\"\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install_check.cmake CONTENT
"# Made by cmake/Packaging.cmake: stops an install before it writes anything
# when a file it would install has not been built.
set(vox_missing)
foreach(entry
${vox_check_lines})
  string(REPLACE \"|\" \";\" entry \"\${entry}\")
  list(GET entry 0 target)
  list(GET entry 1 file)
  if(NOT EXISTS \"\${file}\")
    list(APPEND vox_missing \"\${target} (\${file})\")
  endif()
endforeach()
if(vox_missing)
  list(JOIN vox_missing \"\\n  \" vox_missing)
  message(FATAL_ERROR \"not built yet, so nothing was installed:\\n  \${vox_missing}\\nBuild everything first: cmake --build ${CMAKE_BINARY_DIR}\")
endif()
")

# ---- Packages --------------------------------------------------------------
set(CPACK_PACKAGE_NAME voicekit)
set(CPACK_PACKAGE_VENDOR voicekit)
set(CPACK_PACKAGE_CONTACT "voicekit developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Real-time voice processing: voice changer, noise suppressor, echo canceller")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ DEB)
# Out of the source tree: cpack's output and scratch go below the build.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Installed with DESTDIR to /usr, so that what is written at install time
# (the .pc files) names /usr rather than CPack's scratch directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Component dependencies become package dependencies (below).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)

set(vox_components runtime dev tools)
if(TARGET voicekit_ladspa)
  list(APPEND vox_components plugins gstreamer)
endif()
list(APPEND vox_components python)
set(CPACK_COMPONENTS_ALL ${vox_components})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvoicekit${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "voicekit: the voice changer, noise suppressor and echo canceller libraries, their inference engine and networks")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvoicekit-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "voicekit: headers, pkg-config files and CMake package")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME voicekit-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "voicekit: voxproc, the command-line host")
set(CPACK_DEBIAN_PLUGINS_PACKAGE_NAME voicekit-plugins)
set(CPACK_COMPONENT_PLUGINS_DESCRIPTION "voicekit: LADSPA and LV2 plug-ins")
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-voicekit)
set(CPACK_COMPONENT_GSTREAMER_DESCRIPTION "voicekit: GStreamer plug-in")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-voicekit)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "voicekit: the Python package")
# Each package but the runtime needs the runtime of the same version (CPack
# writes "libvoicekit1 (= <version>)").
foreach(component dev tools plugins gstreamer python)
  string(TOUPPER ${component} upper)
  set(CPACK_COMPONENT_${upper}_DEPENDS runtime)
endforeach()
# The Python package loads the libraries and libsoxr through ctypes, which
# dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy, libsoxr0")
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot inspect foreign binaries here: name the runtime.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libfftw3-double3 (>= 3.3.10), zlib1g (>= 1:1.2.9)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libsndfile1 (>= 1.0.20), libsoxr0 (>= 0.1.1)")
else()
  # The others' system dependencies are what dpkg-shlibdeps finds; the
  # runtime's own libraries it finds in the build tree, and they come from
  # the runtime package named above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(vox_private_dirs)
  foreach(lib IN LISTS vox_pc_libraries)
    get_target_property(dir ${lib} BINARY_DIR)
    list(APPEND vox_private_dirs ${dir})
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${vox_private_dirs})
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
