# velmarin_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                   [PROPERTIES <ctest properties...>] [MACHINE_WIDE] [WINDOWS_DESKTOP])
# One GoogleTest executable in a fixed time zone. On Linux ctest runs its cases one by one.
# On Windows ctest runs the whole program through Wine (the toolchain's emulator), beside
# the others, unless it is MACHINE_WIDE: it uses the named objects, registry keys or
# services of the one Wine prefix that all programs share, and then runs alone. A
# WINDOWS_DESKTOP program needs windows and a notification area: it runs alone, inside a
# Wine virtual desktop on a virtual X display (tests/testkit/win_escritorio.sh).
if(WIN32)
  # GoogleTest from the sources Debian ships, built for Windows inside this tree; its
  # project defines the GTest:: names the test programs link.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(velmarin_add_test name)
  cmake_parse_arguments(ARG "MACHINE_WIDE;WINDOWS_DESKTOP" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmarin_testkit GTest::gtest GTest::gmock GTest::gtest_main
                                        velmarin_warnings)
  if(WIN32)
    # The C runtime of Windows reads TZ only in the form "<name><hours west of UTC>": BRT3
    # is the tests' America/Sao_Paulo (UTC-3, no daylight saving since 2019), and Wine's
    # own clock, which takes the same variable, agrees with it.
    set(props ENVIRONMENT "TZ=BRT3")
    if(ARG_MACHINE_WIDE OR ARG_WINDOWS_DESKTOP)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
  else()
    set(props ENVIRONMENT "TZ=America/Sao_Paulo")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  list(APPEND props ${ARG_PROPERTIES})
  if(WIN32 AND ARG_WINDOWS_DESKTOP)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/testkit/win_escritorio.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${props})
  elseif(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
