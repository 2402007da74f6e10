# Refuses an include that climbs from one room of src/vcam/ to a room above
# it, so the libraries stay in layers and form no cycle.
#   cmake -DVCAM_ROOMS=<folder holding the rooms> -P check_includes.cmake
# Each room lists what it may include of vcam/: itself, the rooms below it
# and the front's shared state (vcam/shared.h). Nothing climbs by "../".

cmake_minimum_required(VERSION 3.25)

set(may_include_frames frames)
set(may_include_cameras cameras frames)
set(may_include_tools tools)
set(may_include_stream stream tools shared.h)
set(may_include_scenes scenes cameras frames tools shared.h)
set(may_include_placeholders placeholders scenes cameras frames tools shared.h)

if(NOT VCAM_ROOMS)
  message(FATAL_ERROR "VCAM_ROOMS is not set")
endif()
get_filename_component(VCAM_ROOMS "${VCAM_ROOMS}" ABSOLUTE)

set(refusals "")
file(GLOB entries LIST_DIRECTORIES true "${VCAM_ROOMS}/*")
foreach(entry IN LISTS entries)
  if(NOT IS_DIRECTORY "${entry}")
    continue()
  endif()
  get_filename_component(room "${entry}" NAME)
  if(NOT DEFINED may_include_${room})
    string(APPEND refusals "  ${room}/ is no known room: give it its place in check_includes.cmake\n")
    continue()
  endif()
  file(GLOB_RECURSE files "${entry}/*.h" "${entry}/*.cpp" "${entry}/*.inc" "${entry}/*.in")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    file(RELATIVE_PATH shown "${VCAM_ROOMS}" "${file}")
    foreach(line IN LISTS includes)
      if(line MATCHES "[\"<]\\.\\./")
        string(APPEND refusals "  ${shown}: ${line} (climbs by a relative path)\n")
      elseif(line MATCHES "[\"<]vcam/([^/\">]+)")
        if(NOT CMAKE_MATCH_1 IN_LIST may_include_${room})
          string(APPEND refusals "  ${shown}: ${line} (${room}/ may include only: ${may_include_${room}})\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(refusals)
  message(FATAL_ERROR "Includes that climb above their room:\n${refusals}")
endif()
message(STATUS "Every vcam room includes only the rooms below it")
