# Checks that every include runs down the layers and never back up:
#
#   platform < util < base < script < context < burn < plugin < host/...
#
# A file of src/ includes "<layer>/<file>" of its own layer or one below it
# (and the public "varnel/..." headers); the host's folders are layers of
# their own above all of the plug-in's (below). Run with -DROOT=<tree>; fails
# with one line per include that runs against the layers.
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

# The host: a folder of host/ includes the plug-in's layers, its own files
# and those of the host folders it stands on, each by "<folder>/<file>":
#
#   texts < os < codec < archive < {services, firmware} < session < history < cli
#   os < readers < history
set(host_texts "")
set(host_os texts)
set(host_codec texts os)
set(host_readers texts os)
set(host_archive texts os codec)
set(host_services texts os codec archive)
set(host_firmware texts os codec archive)
set(host_session texts os codec archive services firmware)
set(host_history texts os codec archive services firmware session readers)
set(host_cli texts os codec archive services firmware session readers history)
set(host_folders texts os codec readers archive services firmware session history cli)

foreach(folder ${host_folders})
  file(GLOB sources ${ROOT}/host/${folder}/*.h ${ROOT}/host/${folder}/*.cpp)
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
      set(theirs ${CMAKE_MATCH_1})
      rank_of(${theirs} plugin_layer)
      if(NOT plugin_layer EQUAL -1 OR theirs STREQUAL folder)
        continue()
      endif()
      list(FIND host_${folder} ${theirs} below)
      if(below EQUAL -1)
        fault(${file} ${name})
      endif()
    endforeach()
  endforeach()
endforeach()

# A folder of host/ that the list above does not know is a layer nobody
# placed.
file(GLOB entries LIST_DIRECTORIES true ${ROOT}/host/*)
foreach(entry ${entries})
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name STREQUAL "tools")
    list(FIND host_folders ${name} known)
    if(known EQUAL -1)
      set(faults "${faults}\n  host/${name}/: a folder that is no layer")
    endif()
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "includes that run against the layers:${faults}")
endif()
message(STATUS "every include runs down the layers")
