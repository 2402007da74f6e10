# Writes a GResource description of every file in DIST_DIR and of the
# program's icons (PROJECT_DIR/icons, served under icons/: a toast without a
# picture shows icons/128x128.png), and compiles it into C source. Without a
# dist folder (the UI not built) a one-line index.html stands in, so that the
# program and its tests still build.
#
# Inputs: DIST_DIR, FALLBACK_DIR, PROJECT_DIR, XML_FILE, SOURCE_FILE, GLIB_COMPILE_RESOURCES.

if(EXISTS ${DIST_DIR}/index.html)
  set(root ${DIST_DIR})
else()
  message(STATUS "ui/dist has no index.html: embedding a stand-in page")
  set(root ${FALLBACK_DIR})
  file(MAKE_DIRECTORY ${root})
  file(WRITE ${root}/index.html
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>ui</title></head>"
    "<body><div id=\"app\">The web interface was not built.</div></body></html>\n")
endif()

file(GLOB_RECURSE files RELATIVE ${root} LIST_DIRECTORIES false ${root}/*)
# The icons are found in the second source folder, the project's; a file of
# the interface's own at the same path wins.
file(GLOB icons RELATIVE ${PROJECT_DIR} LIST_DIRECTORIES false ${PROJECT_DIR}/icons/*)
foreach(icon IN LISTS icons)
  list(FIND files "${icon}" known)
  if(known EQUAL -1)
    list(APPEND files "${icon}")
  endif()
endforeach()
list(SORT files)

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/org/orvanta/desk-bridge/ui\">\n")
foreach(file IN LISTS files)
  string(REPLACE "&" "&amp;" escaped "${file}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  string(APPEND xml "    <file>${escaped}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

# Rewritten only when the list changes.
set(old_xml "")
if(EXISTS ${XML_FILE})
  file(READ ${XML_FILE} old_xml)
endif()
if(NOT old_xml STREQUAL xml)
  file(WRITE ${XML_FILE} "${xml}")
endif()

execute_process(
  COMMAND ${GLIB_COMPILE_RESOURCES}
    --sourcedir=${root}
    --sourcedir=${PROJECT_DIR}
    --target=${SOURCE_FILE}
    --generate-source
    --c-name=odb_ui
    --manual-register
    ${XML_FILE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed (${result})")
endif()
