# Libraries of the Windows cross build that Debian does not ship for mingw-w64.

# SQLite: the public-domain amalgamation, fetched into the build folder by
# scripts/fetch-sqlite.sh (pinned package, checked digest) the first time it is needed and
# compiled here as a static library.
set(velmarin_sqlite_dir ${CMAKE_BINARY_DIR}/third_party/sqlite3)
add_custom_command(
  OUTPUT ${velmarin_sqlite_dir}/sqlite3.c ${velmarin_sqlite_dir}/sqlite3.h
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite.sh ${velmarin_sqlite_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite.sh
  COMMENT "Fetching the SQLite amalgamation"
  VERBATIM)
add_library(velmarin_sqlite3 STATIC ${velmarin_sqlite_dir}/sqlite3.c)
target_include_directories(velmarin_sqlite3 SYSTEM PUBLIC ${velmarin_sqlite_dir})
target_compile_definitions(velmarin_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1           # each store handle has its own mutex, but handles live on several threads
  SQLITE_OMIT_LOAD_EXTENSION    # nothing outside the executable ever runs inside the database
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_SECURE_DELETE          # deleted rows are overwritten, as in Debian's build the tests run on
  SQLITE_LIKE_DOESNT_MATCH_BLOBS)
# Third-party code: without our warnings, and without debug information (the test build's
# -g would make the object several times larger for nobody's use). It follows the build
# type's optimisation: at -O2 it alone takes minutes to compile, too long for a test build.
target_compile_options(velmarin_sqlite3 PRIVATE -g0 -w)
add_library(velmarin::sqlite3 ALIAS velmarin_sqlite3)

# Header-only libraries of the build machine (nlohmann/json, Boost): their folder is offered on its
# own, never /usr/include as a whole, whose glibc headers would shadow mingw-w64's.
function(velmarin_host_headers target)
  set(dir ${CMAKE_BINARY_DIR}/host_headers/${target})
  file(MAKE_DIRECTORY ${dir})
  foreach(name IN LISTS ARGN)
    if(NOT EXISTS /usr/include/${name})
      message(FATAL_ERROR "/usr/include/${name} is missing: run scripts/install-deps.sh")
    endif()
    file(CREATE_LINK /usr/include/${name} ${dir}/${name} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endfunction()
velmarin_host_headers(nlohmann_json::nlohmann_json nlohmann)
velmarin_host_headers(Boost::headers boost)
# Asio wants the Windows 10 socket API and these two libraries.
set_target_properties(Boost::headers PROPERTIES INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00
                                                INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

# zlib from Debian's mingw-w64 package, linked statically like everything else.
set(ZLIB_USE_STATIC_LIBS ON)
