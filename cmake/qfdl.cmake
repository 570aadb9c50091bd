# Folder-based targets: every .cpp of a folder joins its target, so adding a
# component never needs a build-file edit. Files ending in _posix.cpp build
# only off Windows, files ending in _win32.cpp only on Windows.

function(qfdl_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(qfdl_library target dir)
  qfdl_sources(srcs ${dir})
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${target}.cpp)
    file(WRITE ${stub} "// ${dir} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()

# One program per .cpp file in a folder, named after the file.
function(qfdl_programs dir)
  qfdl_sources(srcs ${dir})
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN})
  endforeach()
endfunction()

# One unit-test program per tests/ folder, from its *_test.cpp files.
function(qfdl_unit_tests folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# The application manifest and the version resource of a Windows program:
# `description` is its file description; the product is named by
# QFDL_WINDOW_TITLE, the publisher by QFDL_PUBLISHER, the version is the
# engine's.
function(qfdl_program_resources target description)
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/engine/common/version.h version_line
       REGEX "version = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
  if(NOT version_line MATCHES "\"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
    message(FATAL_ERROR "no engine version in src/engine/common/version.h")
  endif()
  set(QFDL_RC_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
  set(QFDL_RC_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(QFDL_RC_MANIFEST ${CMAKE_SOURCE_DIR}/src/host/win32/program.manifest)
  set(QFDL_RC_INTERNAL_NAME ${target})
  set(QFDL_RC_FILE_NAME ${target}.exe)
  # A quote in a resource string is doubled.
  foreach(text IN ITEMS PUBLISHER:QFDL_PUBLISHER PRODUCT_NAME:QFDL_WINDOW_TITLE FILE_DESCRIPTION:description)
    string(REPLACE ":" ";" pair ${text})
    list(GET pair 0 name)
    list(GET pair 1 variable)
    string(REPLACE "\"" "\"\"" QFDL_RC_${name} "${${variable}}")
  endforeach()
  set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/src/host/win32/program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${QFDL_RC_MANIFEST})
  target_sources(${target} PRIVATE ${rc})
endfunction()
