# Boost (Asio, System, Filesystem), TinyXML with its standard-string
# interface, and the wxWidgets base library, all from the distribution.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(dvrcore_tinyxml INTERFACE)
target_include_directories(dvrcore_tinyxml SYSTEM INTERFACE ${TINYXML_INCLUDE_DIR})
target_compile_definitions(dvrcore_tinyxml INTERFACE TIXML_USE_STL)
target_link_libraries(dvrcore_tinyxml INTERFACE ${TINYXML_LIBRARY})

# wx-config is shared by every installed architecture; a cross build names
# the config script of its own (wxWidgets_CONFIG_EXECUTABLE).
if(NOT wxWidgets_CONFIG_EXECUTABLE AND CMAKE_LIBRARY_ARCHITECTURE)
  file(GLOB _wx_configs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/wx/config/*-unicode-3.*)
  if(_wx_configs)
    list(GET _wx_configs 0 wxWidgets_CONFIG_EXECUTABLE)
  endif()
endif()
find_package(wxWidgets REQUIRED COMPONENTS base)
add_library(dvrcore_wxbase INTERFACE)
target_include_directories(dvrcore_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(dvrcore_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(dvrcore_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(dvrcore_wxbase INTERFACE ${wxWidgets_LIBRARIES})
