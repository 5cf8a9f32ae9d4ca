#pragma once

// Download of a release's installer into a folder only this user can write, so the file
// checked against its signature is the file that later runs.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::updater {

// The largest installer accepted.
inline constexpr std::int64_t kMaxInstalador = std::int64_t{512} << 20;

// The download folder: "VelmarinBackup/update" under the user's private temporary folder
// (not the shared /tmp here).
[[nodiscard]] std::filesystem::path PastaDownload();

// Downloads `url` to `destino` through `destino` + ".part", renamed only once complete: at
// most kMaxInstalador bytes, exactly as many as the server announced. On any failure no
// file is left behind. The destination's folder is created readable and writable by this
// user only.
[[nodiscard]] base::Result<> Baixar(const base::Context& ctx, const std::string& url,
                                    const std::filesystem::path& destino);

}  // namespace velmarin::updater
