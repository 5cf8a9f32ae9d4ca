#pragma once

// Files compiled into the executable (the panel's page), as a map from their path
// inside the tree ("index.html", "js/app.js") to their bytes and content type. The
// build makes such a tree with velmarin_embed_files (cmake/EmbedFiles.cmake). A lookup
// is an exact key, so a request path can reach nothing outside the tree.

#include <map>
#include <string>
#include <string_view>

namespace velmarin::http {

struct File {
  std::string_view bytes;
  std::string_view contentType;
};

using FileTree = std::map<std::string, File, std::less<>>;

// The content type of a file by its name's extension: html, js, css, png and ico, and
// application/octet-stream for anything else.
[[nodiscard]] std::string_view ContentTypeFor(std::string_view name);

}  // namespace velmarin::http
