# Installation beyond the libraries themselves (vox_library installs each .so
# with its SONAME links and its own header), and binary packages:
#   cmake --install build --prefix /opt/voicekit
#   cpack --config build/CPackConfig.cmake      (TGZ and DEB)

# Every public header: the libraries' own and the shared engine records.
file(GLOB vox_install_headers CONFIGURE_DEPENDS ${VOX_INCLUDE_DIR}/*.h)
foreach(lib voice_changer noise_suppressor echo_canceller)
  if(TARGET ${lib})
    get_target_property(own_header ${lib} PUBLIC_HEADER)
    if(own_header)
      list(REMOVE_ITEM vox_install_headers ${own_header})
    endif()
  endif()
endforeach()
install(FILES ${vox_install_headers} DESTINATION include)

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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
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
