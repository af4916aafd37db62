# cmake -DNM=nm -DPLUGIN=x.so -P dvrcoreCheckPlugin.cmake
# Fails, and removes the library, when a freshly built plugin exports no
# "Load": the core would refuse it with "(missing symbol)" at start.
execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(WARNING "can't list the symbols of ${PLUGIN} with ${NM}")
  return()
endif()
if(NOT symbols MATCHES "[ \t]Load(\n|$)")
  file(REMOVE ${PLUGIN})
  message(FATAL_ERROR "${PLUGIN} exports no Load, so the core would not load it: define "
    "DVRCORE_DECLARE_ENTRY_POINTS before including dvrcore/plugin.h, or mark the entry points "
    "DVRCORE_EXPORT (plugins are built with hidden visibility), and give them C linkage")
endif()
