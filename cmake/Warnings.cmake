# Warnings for every target of ours; link `velmarin_warnings`. They become errors only
# where we develop (VELMARIN_WERROR, turned on by the test and CI scripts), so a user's or
# a packager's build never fails on a newer compiler's false warning.
option(VELMARIN_WERROR "Treat warnings as errors" OFF)
add_library(velmarin_warnings INTERFACE)
target_compile_options(velmarin_warnings INTERFACE -Wall -Wextra $<$<BOOL:${VELMARIN_WERROR}>:-Werror>)
# GCC 12 reports std::string concatenations as overlapping copies at -O2 and above
# (GCC bug 105651, fixed in 13); the warning is off for those compilers only.
target_compile_options(velmarin_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
# A unity build includes each source into a batch file, so GCC takes our classes with
# members of anonymous-namespace types for header classes and warns; in a source file
# of its own the same class is sound.
if(CMAKE_UNITY_BUILD)
  target_compile_options(velmarin_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
