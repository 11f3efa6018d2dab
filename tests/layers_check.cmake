# Checks that every include runs down the layers and never back up:
#
#   platform < util < base < script < context < burn < plugin < host/lib < host/cli
#
# A file of src/ includes "<layer>/<file>" of its own layer or one below it
# (and the public "varnel/..." headers); host/lib includes the plug-in's
# layers and its own files; host/cli also includes host/lib. Run with
# -DROOT=<tree>; fails with one line per include that runs against the layers.
set(layers platform util base script context burn plugin)

function(rank_of layer out)
  list(FIND layers ${layer} index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

set(faults "")
function(fault file text)
  set(faults "${faults}\n  ${file}: #include \"${text}\"" PARENT_SCOPE)
endfunction()

# Quoted includes of a file, one list entry each.
function(includes_of file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(result "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
    list(APPEND result ${name})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

foreach(layer ${layers})
  rank_of(${layer} own)
  file(GLOB sources ${ROOT}/src/${layer}/*.h ${ROOT}/src/${layer}/*.cpp)
  foreach(file ${sources})
    includes_of(${file} names)
    foreach(name ${names})
      if(name MATCHES "^varnel/")
        continue()
      endif()
      if(NOT name MATCHES "^([a-z_]+)/[^/]+$")
        fault(${file} ${name})
        continue()
      endif()
      rank_of(${CMAKE_MATCH_1} theirs)
      if(theirs EQUAL -1 OR theirs GREATER own)
        fault(${file} ${name})
      endif()
    endforeach()
  endforeach()
endforeach()

# The host: layers of the plug-in by path; its own files by name, host/lib
# never reaching up into host/cli.
foreach(part lib cli)
  file(GLOB sources ${ROOT}/host/${part}/*.h ${ROOT}/host/${part}/*.cpp)
  foreach(file ${sources})
    includes_of(${file} names)
    foreach(name ${names})
      if(name MATCHES "^varnel/")
        continue()
      elseif(name MATCHES "^([a-z_]+)/[^/]+$")
        rank_of(${CMAKE_MATCH_1} theirs)
        if(theirs EQUAL -1)
          fault(${file} ${name})
        endif()
      elseif(EXISTS ${ROOT}/host/lib/${name})
        continue()
      elseif(NOT (part STREQUAL "cli" AND EXISTS ${ROOT}/host/cli/${name}))
        fault(${file} ${name})
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "includes that run against the layers:${faults}")
endif()
message(STATUS "every include runs down the layers")
