# coord_package(<name> [LABEL label] [FOLDERS targets...] [DEPS targets...] [TEST_DEPS targets...]
#               [TEST_SHARDS n])
#
# Builds the folder as the static library coord_<name> from every *.cpp in
# the directory and its templates/ that is not a test, and <name>_test from
# every *_test.cpp, registered with ctest under the label <name> (as n tests
# with TEST_SHARDS, see coord_add_gtest). LABEL adds a second label (the
# package a folder belongs to: `ctest -L webui` runs every folder of the
# console). The coord_<name> DEPS that are folders of one package are its
# direction (scripts/layering.py checks every include against them).
#
# FOLDERS: the package's top folder over its folders' libraries. The
# folders' objects reach the top's too (a locator, a route table), so each
# folder's library also links the top.
function(coord_package name)
  cmake_parse_arguments(P "" "TEST_SHARDS;LABEL" "FOLDERS;DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/templates/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(P_FOLDERS)
    # The folders reach the top too (cyclic static libraries: CMake repeats
    # the cycle on the link line).
    add_library(coord_${name} STATIC ${srcs})
    target_include_directories(coord_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(coord_${name} PUBLIC ${P_FOLDERS} ${P_DEPS})
    foreach(d ${P_FOLDERS})
      target_link_libraries(${d} PUBLIC coord_${name})
    endforeach()
  elseif(srcs)
    add_library(coord_${name} STATIC ${srcs})
    target_include_directories(coord_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(coord_${name} PUBLIC ${P_DEPS})
  else()
    add_library(coord_${name} INTERFACE)
    target_include_directories(coord_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(coord_${name} INTERFACE ${P_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY COORD_ALL_PACKAGES coord_${name})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE coord_${name} ${P_TEST_DEPS} GTest::gtest_main GTest::gmock)
    coord_add_gtest(${name}_test ${name} SHARDS ${P_TEST_SHARDS} LABEL ${P_LABEL})
  endif()
endfunction()

# coord_add_gtest(<target> <label> [SHARDS n])
#
# Registers a GoogleTest binary with ctest as one test under the label. The
# binary runs all its cases in one process: under the sanitizers a process
# per case costs several times the cases themselves. A binary whose cases
# mostly wait (on child processes, timers, disk flushes) is split with
# SHARDS into n tests <target>_0 … that ctest runs side by side, each with
# every n-th case (GoogleTest's own sharding). `ctest -L <label>` runs one
# package; `<binary> --gtest_filter=<Suite.Case>` one case.
function(coord_add_gtest target label)
  cmake_parse_arguments(G "" "SHARDS;LABEL" "" ${ARGN})
  set(labels ${label} ${G_LABEL})
  if(NOT G_SHARDS OR G_SHARDS LESS 2)
    add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES LABELS "${labels}")
    return()
  endif()
  math(EXPR last "${G_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}_${i} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}_${i} PROPERTIES LABELS "${labels}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${G_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# coord_embed(<target> <group> <base-dir> files...)
#
# Compiles the files into <target>. Code reaches them through the group's
# accessor, declared with COORD_EMBED_GROUP(<group>) from internal/base/embed.h:
#   coord_embedded_<group>().Find("<name relative to base-dir>")
function(coord_embed target group basedir)
  coord_embed_impl(${target} ${group} ${basedir} "" ${ARGN})
endfunction()

# coord_embed_as(<target> <group> <name> <file> [<name> <file>...])
#
# The same, each file under the name given before it.
function(coord_embed_as target group)
  set(names)
  set(files)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name file)
    list(APPEND names ${name})
    list(APPEND files ${file})
  endwhile()
  coord_embed_impl(${target} ${group} ${CMAKE_CURRENT_SOURCE_DIR} "${names}" ${files})
endfunction()

function(coord_embed_impl target group basedir names)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${group}.cpp)
  set(abs_files)
  foreach(f ${ARGN})
    get_filename_component(a ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND abs_files ${a})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DGROUP=${group} -DBASEDIR=${basedir}
            "-DFILES=${abs_files}" "-DNAMES=${names}" -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs_files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${group}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
