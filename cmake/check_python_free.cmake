# ctest: libmorva.so (LIBRARY) leaves no CPython symbol undefined and needs no Python library, so
# a host in another language links it alone; and it exports none of the functions only its own
# parts may call (a host reaching them by symbol would get what no capsule hands it).
execute_process(COMMAND nm -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t]_?Py[A-Za-z0-9_]*" python "${undefined}")
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "libpython[^]]*" needed "${dynamic}")
if(python OR needed)
  message(FATAL_ERROR "${LIBRARY} depends on Python: ${python} ${needed}")
endif()
message(STATUS "${LIBRARY}: no Python symbol undefined, no Python library needed")

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
# The bridge's table of a signer's own deliveries.
foreach(internal delivered_ops_table)
  string(REGEX MATCHALL "[^\n]*${internal}[^\n]*" exported "${defined}")
  if(exported)
    message(FATAL_ERROR "${LIBRARY} exports ${internal}: ${exported}")
  endif()
endforeach()
message(STATUS "${LIBRARY}: no library-internal function exported")
