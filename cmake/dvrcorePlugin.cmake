# dvrcore_add_plugin(NAME SOURCES file... [PROTECTED] [DESTINATION dir]
#                    [OUTPUT_DIRECTORY dir] [COMPONENT name])
#
# Builds the plugin NAME.so as the core loads it: a module library without
# the "lib" prefix, compiled with hidden visibility and exporting the eight
# entry points and nothing else, linked with -z defs so that a symbol the
# plugin lacks fails the build instead of the load, and checked to export
# "Load". Installs it into the core's plugin folder (DVRCORE_PLUGIN_DIR;
# DVRCORE_PROTECTED_PLUGIN_DIR with PROTECTED), or into DESTINATION.
#
# Mark the entry points DVRCORE_EXPORT, or define DVRCORE_DECLARE_ENTRY_POINTS
# before including dvrcore/plugin.h: hidden visibility drops the others.
include_guard(GLOBAL)

set(_DVRCORE_ENTRY_POINTS Load Unload Open Close Read Write Seek IOCTL)
set(_DVRCORE_CHECK_PLUGIN ${CMAKE_CURRENT_LIST_DIR}/dvrcoreCheckPlugin.cmake)

function(dvrcore_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PROTECTED" "DESTINATION;OUTPUT_DIRECTORY;COMPONENT" "SOURCES")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "dvrcore_add_plugin(${name}): no SOURCES given")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dvrcore_add_plugin(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()

  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
  # dlsym, for the API version check.
  target_link_libraries(${name} PRIVATE dvrcore::plugin ${CMAKE_DL_LIBS})

  # Only the entry points leave the library, whatever else a source or a
  # static library marks visible.
  list(JOIN _DVRCORE_ENTRY_POINTS "; " _names)
  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${name}-exports.map)
  file(WRITE ${_map}.in "{\n  global: ${_names};\n  local: *;\n};\n")
  configure_file(${_map}.in ${_map} COPYONLY)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_map}" "LINKER:-z,defs")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${_map})
  # A plugin without an exported Load fails its build, not the core's start.
  if(CMAKE_NM)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DPLUGIN=$<TARGET_FILE:${name}> -P ${_DVRCORE_CHECK_PLUGIN}
      VERBATIM)
  endif()

  if(ARG_DESTINATION)
    set(_destination ${ARG_DESTINATION})
  elseif(ARG_PROTECTED)
    set(_destination ${DVRCORE_PROTECTED_PLUGIN_DIR})
  else()
    set(_destination ${DVRCORE_PLUGIN_DIR})
  endif()
  if(NOT _destination)
    message(FATAL_ERROR "dvrcore_add_plugin(${name}): no plugin folder known; find_package(dvrcore) first")
  endif()
  if(ARG_COMPONENT)
    install(TARGETS ${name} LIBRARY DESTINATION ${_destination} COMPONENT ${ARG_COMPONENT})
  else()
    install(TARGETS ${name} LIBRARY DESTINATION ${_destination})
  endif()
endfunction()
