get_filename_component(VARNEL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# One layer of the plug-in: the folder's sources (or the SOURCES given) as a
# static library that sees src/ and include/, has hidden symbols as the
# plug-in does, and links the layers it stands on (DEPENDS). Paths start at
# VARNEL_ROOT, so that the fuzz build can use the same layers.
function(varnel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "SOURCES;DEPENDS")
  if(NOT layer_SOURCES)
    file(GLOB layer_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${layer_SOURCES})
  target_include_directories(${name} PUBLIC ${VARNEL_ROOT}/src ${VARNEL_ROOT}/include)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  if(layer_DEPENDS)
    target_link_libraries(${name} PUBLIC ${layer_DEPENDS})
  endif()
endfunction()
