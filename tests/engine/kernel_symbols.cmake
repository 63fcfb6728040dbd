# cmake -DNM=<nm> -DISA=<isa> -DOBJECT=<object file> -P kernel_symbols.cmake
#
# A copy of the engine's kernels, compiled for one instruction set, may
# define no symbol that another object of the library could also define:
# the linker keeps one definition of a template instantiated in several
# objects, and if it kept this copy's, code meant for the baseline would run
# this set's instructions (and fault on a processor without them). Every
# global or weak symbol of the object must therefore be in the copy's own
# namespace (isa_<isa>) or in its own renamed Eigen (vox_eigen_<isa>).
execute_process(COMMAND ${NM} --defined-only -P ${OBJECT} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(shared)
set(own 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    set(name ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    # Upper case: global or weak; u: unique global (static locals of inline
    # functions). Lower case otherwise: local to the object.
    if(type MATCHES "^[A-Zu]$")
      if(name MATCHES "isa_${ISA}|vox_eigen_${ISA}")
        math(EXPR own "${own} + 1")
      elseif(name STREQUAL "DW.ref.__gxx_personality_v0")
        # The compiler's pointer to the C++ exception personality routine:
        # one data word, the same in every object, no code of this set.
      else()
        list(APPEND shared ${name})
      endif()
    endif()
  endif()
endforeach()
if(shared)
  list(JOIN shared "\n  " text)
  message(FATAL_ERROR "${ISA} kernels: symbols outside the copy's namespaces:\n  ${text}")
endif()
if(own EQUAL 0)
  message(FATAL_ERROR "${ISA} kernels: no symbol of the copy in ${OBJECT} (not the kernels' object?)")
endif()
message(STATUS "${ISA} kernels: ${own} symbols, all the copy's own")
