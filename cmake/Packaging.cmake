# Installation and binary packages:
#   cmake --install build --prefix /opt/voicekit
#   cpack --config build/CPackConfig.cmake      (TGZ and DEB)
#
# Under the prefix:
#   lib/lib<name>.so.<version>, its SONAME link and the development link
#   lib/pkgconfig/<name>.pc           one per library
#   lib/cmake/voicekit/               find_package(voicekit CONFIG): voicekit::<name>
#   include/voicekit/*.h              the public headers, including each other
#                                     as <voicekit/...>
#   share/voicekit/*.vxm              the shipped models
#   bin/voxproc                       finding the libraries in ../lib
#   lib/python3/dist-packages/voicekit   the Python package
include(CMakePackageConfigHelpers)

set(VOX_PACKAGE_CMAKE_DIR lib/cmake/voicekit)
set(VOX_PACKAGE_MODEL_DIR share/voicekit)

# vox_install_library(<target> [EXPORT_NAME <name>] DESCRIPTION <text>)
# Installs a shared library with its SONAME links into the CMake package as
# voicekit::<EXPORT_NAME> (default: the target's name) and writes
# lib/pkgconfig/<target>.pc. The .pc file is written when installing, since
# only then is the prefix known (cmake --install --prefix, or /usr for the
# package).
function(vox_install_library target)
  cmake_parse_arguments(L "" "EXPORT_NAME;DESCRIPTION" "" ${ARGN})
  if(L_EXPORT_NAME)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${L_EXPORT_NAME})
  endif()
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:include>)
  install(TARGETS ${target} EXPORT voicekitTargets LIBRARY DESTINATION lib)
  install(CODE "
    set(VOX_PC_NAME \"${target}\")
    set(VOX_PC_LIBRARY \"$<TARGET_FILE_BASE_NAME:${target}>\")
    set(VOX_PC_DESCRIPTION \"${L_DESCRIPTION}\")
    set(VOX_PC_VERSION \"${PROJECT_VERSION}\")
    set(VOX_PC_SCRATCH \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_pkgconfig.cmake\")")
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

install(EXPORT voicekitTargets NAMESPACE voicekit:: DESTINATION ${VOX_PACKAGE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/voicekitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/voicekitConfig.cmake
  INSTALL_DESTINATION ${VOX_PACKAGE_CMAKE_DIR}
  PATH_VARS VOX_PACKAGE_MODEL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/voicekitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/voicekitConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/voicekitConfigVersion.cmake DESTINATION ${VOX_PACKAGE_CMAKE_DIR})

# Every public header of include/, copied to <build>/sdk-include/voicekit/
# with their includes of each other written as <voicekit/...>, so that an
# installed header never picks up another package's nn_engine.h. The source
# tree keeps its flat include/ with quoted includes.
file(GLOB vox_public_headers CONFIGURE_DEPENDS ${VOX_INCLUDE_DIR}/*.h)
set(vox_header_names)
foreach(header IN LISTS vox_public_headers)
  get_filename_component(name ${header} NAME)
  list(APPEND vox_header_names ${name})
endforeach()
string(REPLACE ";" "," vox_header_list "${vox_header_names}")
set(VOX_SDK_INCLUDE_DIR ${CMAKE_BINARY_DIR}/sdk-include)
set(vox_sdk_headers)
foreach(name IN LISTS vox_header_names)
  set(out ${VOX_SDK_INCLUDE_DIR}/voicekit/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${VOX_INCLUDE_DIR}/${name} -DOUT=${out} -DHEADERS=${vox_header_list}
      -P ${CMAKE_CURRENT_LIST_DIR}/sdk_header.cmake
    DEPENDS ${VOX_INCLUDE_DIR}/${name} ${CMAKE_CURRENT_LIST_DIR}/sdk_header.cmake
    COMMENT "Public header voicekit/${name}" VERBATIM)
  list(APPEND vox_sdk_headers ${out})
endforeach()
add_custom_target(voicekit_sdk_headers ALL DEPENDS ${vox_sdk_headers})
install(FILES ${vox_sdk_headers} DESTINATION include/voicekit)

# The shipped models, where the Python package and vox_engine users look.
file(GLOB vox_models CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/models/*.vxm)
if(vox_models)
  install(FILES ${vox_models} DESTINATION ${VOX_PACKAGE_MODEL_DIR})
endif()

# The host, finding the libraries in ../lib of wherever it is installed.
if(TARGET voxproc)
  set_target_properties(voxproc PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS voxproc RUNTIME DESTINATION bin)
endif()

set(CPACK_PACKAGE_NAME voicekit)
set(CPACK_PACKAGE_VENDOR voicekit)
set(CPACK_PACKAGE_CONTACT "voicekit developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Real-time voice processing: voice changer, noise suppressor, echo canceller")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ DEB)
# Installed with DESTDIR to /usr, so that what is written at install time
# (the .pc files) names /usr rather than CPack's scratch directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The Python package's imports and its resampler (loaded at run time).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, libsoxr0")
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot inspect foreign binaries here: name the runtime.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libfftw3-double3 (>= 3.3.10), zlib1g (>= 1:1.2.9)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
