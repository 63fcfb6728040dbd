# vox_optional_peer(<target> <tag> <pkg-config module> <who>): a peer the
# bench or the evaluation compares with, used where its Debian package is
# found. <target> links it and is compiled with VOX_HAVE_<tag> 1, or 0 where
# it is missing; the configure output says which ("<who>: peer ..."), and
# VOX_PEER_<tag>_FOUND tells the caller.
function(vox_optional_peer target tag module who)
  pkg_check_modules(VOX_PEER_${tag} QUIET IMPORTED_TARGET ${module})
  if(VOX_PEER_${tag}_FOUND)
    target_link_libraries(${target} PRIVATE PkgConfig::VOX_PEER_${tag})
    target_compile_definitions(${target} PRIVATE VOX_HAVE_${tag}=1)
    message(STATUS "${who}: peer ${module} ${VOX_PEER_${tag}_VERSION}")
  else()
    target_compile_definitions(${target} PRIVATE VOX_HAVE_${tag}=0)
    message(STATUS "${who}: peer ${module} not found")
  endif()
  set(VOX_PEER_${tag}_FOUND ${VOX_PEER_${tag}_FOUND} PARENT_SCOPE)
endfunction()
