# velmarin_embed_files(<target> FUNCTION <name> BASE <folder> FILES <files...>)
#
# Compiles files into <target> as an http::FileTree: <name>() gives the tree, keyed by each
# file's path relative to <folder> ("index.html", "js/app.js"), with its bytes and the
# content type its extension calls for. The declaration is in the generated header
# <name>.h, which <target> can include.
function(velmarin_embed_files target)
  cmake_parse_arguments(ARG "" "FUNCTION;BASE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(source ${out_dir}/${ARG_FUNCTION}.cpp)
  set(arrays "")
  set(entries "")
  set(index 0)
  set(inputs "")
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${ARG_BASE})
    list(APPEND inputs ${abs})
    file(RELATIVE_PATH key ${ARG_BASE} ${abs})
    file(READ ${abs} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    # A trailing zero byte keeps an empty file's array legal; the size leaves it out.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char f${index}[] = {${bytes}0x00};\n")
    string(APPEND entries "      {\"${key}\", {std::string_view(reinterpret_cast<const char*>(f${index}), ${size}), "
                          "velmarin::http::ContentTypeFor(\"${key}\")}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  # Written only when the text changes, so an unchanged tree compiles nothing again.
  set(header "#pragma once\n\n#include \"http/files.h\"\n\nconst velmarin::http::FileTree& ${ARG_FUNCTION}();\n")
  set(text "#include \"${ARG_FUNCTION}.h\"\n\nnamespace {\n${arrays}}  // namespace\n\n")
  string(APPEND text "const velmarin::http::FileTree& ${ARG_FUNCTION}() {\n")
  string(APPEND text "  static const velmarin::http::FileTree tree{\n${entries}  };\n  return tree;\n}\n")
  file(CONFIGURE OUTPUT ${out_dir}/${ARG_FUNCTION}.h CONTENT "${header}" @ONLY)
  file(CONFIGURE OUTPUT ${source} CONTENT "${text}" @ONLY)
  target_sources(${target} PRIVATE ${source})
  target_include_directories(${target} PRIVATE ${out_dir})
  # A changed file configures the build again, which writes the source anew.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
endfunction()
