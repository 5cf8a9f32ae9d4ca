# velmarin_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                   [PROPERTIES <ctest properties...>])
# One GoogleTest executable whose cases ctest runs one by one, in a fixed time zone.
function(velmarin_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmarin_testkit GTest::gtest GTest::gmock GTest::gtest_main
                                        velmarin_warnings)
  set(props ENVIRONMENT "TZ=America/Sao_Paulo")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  list(APPEND props ${ARG_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
