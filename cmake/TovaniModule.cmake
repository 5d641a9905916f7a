# A module is a static library made of the .cpp files in its folder and every folder below it,
# apart from tests/ (its tests, in one executable labelled with the module's name; single tests
# get more labels through tovani_discover_tests) and testing/ (its test doubles, a library of
# their own). FOLDERS limits the collection to some folders.
function(tovani_collect_sources out)
  cmake_parse_arguments(ARG "" "" "FOLDERS;EXCLUDE" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS .)
  endif()
  set(sources)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "(^|/)(tests|testing|render)/")
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(tovani_add_module target)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE;FOLDERS" ${ARGN})
  tovani_collect_sources(sources FOLDERS ${ARG_FOLDERS} EXCLUDE ${ARG_EXCLUDE})
  if(NOT sources MATCHES "\\.cpp")
    # A module whose code has not landed yet.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
endfunction()

# Tests that reach outside their own process carry labels beside their module's, so a quick run
# can leave them out (scripts/test.sh --quick):
#   PROCESS  starts another program: the provider, the backend, a helper, a copy of the test itself
#   NETNS    makes a user and network namespace of its own
#   KEYRING  needs the secret service that scripts/with-keyring.sh starts
# Each list names test suites ("Suite": all its tests) or tests of a suite ("Suite.<glob>", with
# * and ?, e.g. "KeychainTest.*/Real"); a suite or a plain test name the tests do not define stops
# the configuration.
function(tovani_discover_tests target label)
  cmake_parse_arguments(ARG "" "" "PROCESS;NETNS;KEYRING" ${ARGN})
  # Whatever its main, no test program's providers reach the machine's tunnel owner folder.
  target_link_libraries(${target} PRIVATE tovani_testsupport_guard)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 120
    EXTRA_ARGS --gtest_brief=1)
  if(NOT ARG_PROCESS AND NOT ARG_NETNS AND NOT ARG_KEYRING)
    return()
  endif()

  get_target_property(sources ${target} SOURCES)
  set(code "")
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(READ ${source} text)
    string(APPEND code "${text}")
  endforeach()

  # Runs in ctest after the discovery, which lists the test names in ${target}_TESTS. Only
  # [.] and no backslashes in the patterns, so they need no escaping on the way.
  set(script "foreach(test IN LISTS ${target}_TESTS)\n  set(labels ${label})\n")
  foreach(kind PROCESS NETNS KEYRING)
    if(NOT ARG_${kind})
      continue()
    endif()
    set(patterns)
    foreach(entry ${ARG_${kind}})
      if(NOT entry MATCHES "^([A-Za-z0-9_]+)([.](.+))?$")
        message(FATAL_ERROR "${target}: \"${entry}\" names no test suite")
      endif()
      set(suite ${CMAKE_MATCH_1})
      set(glob "${CMAKE_MATCH_3}")
      if(NOT code MATCHES "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\( *${suite} *,")
        message(FATAL_ERROR "${target}: the tests define no suite ${suite} (listed under ${kind})")
      endif()
      if(glob MATCHES "^[A-Za-z0-9_]+$")
        if(NOT code MATCHES "${suite} *, *${glob} *\\)")
          message(FATAL_ERROR "${target}: the tests define no test ${entry} (listed under ${kind})")
        endif()
      endif()
      if(glob STREQUAL "")
        list(APPEND patterns "${suite}[.]")
      else()
        string(REPLACE "." "[.]" glob "${glob}")
        string(REPLACE "*" ".*" glob "${glob}")
        string(REPLACE "?" "." glob "${glob}")
        list(APPEND patterns "${suite}[.]${glob}( |$)")
      endif()
    endforeach()
    list(JOIN patterns "|" alternatives)
    string(TOLOWER ${kind} name)
    string(APPEND script "  if(test MATCHES \"^([^/]+/)?(${alternatives})\")\n"
                         "    list(APPEND labels ${name})\n  endif()\n")
  endforeach()
  string(APPEND script "  if(NOT labels STREQUAL \"${label}\")\n"
                       "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
                       "  endif()\nendforeach()\n")
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

function(tovani_add_tests label)
  if(NOT TOVANI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS;PROCESS;NETNS;KEYRING" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h)
  if(NOT sources)
    return()
  endif()
  set(target ${label}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LINKS} tovani_testsupport_main)
  tovani_discover_tests(${target} ${label}
    PROCESS ${ARG_PROCESS} NETNS ${ARG_NETNS} KEYRING ${ARG_KEYRING})
endfunction()

# Stops the configuration when a program or library that ships links a test double, directly
# or through another library.
function(tovani_forbid_testing_links)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    set(pending ${target})
    set(seen)
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST seen OR NOT TARGET ${current})
        continue()
      endif()
      list(APPEND seen ${current})
      if(current MATCHES "_testing$")
        message(FATAL_ERROR "${target} links the test library ${current}")
      endif()
      get_target_property(type ${current} TYPE)
      set(links)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(link ${links})
        if(NOT link MATCHES "^\\$<")
          list(APPEND pending ${link})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
