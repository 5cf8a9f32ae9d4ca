#pragma once

// Bringing a file of the cloud catalogue back to this machine. The name comes from the
// portal and the link from its storage, so neither is trusted: the name may only name a
// file inside the chosen folder, and a transfer that fails part-way leaves whatever was
// there before (often the local copy of the same backup) exactly as it was.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::panel {

// The storage refused the download with this HTTP status (an expired link, say). The
// payload of an error whose text is "download recusado".
struct statusError {
  int status = 0;
};
[[nodiscard]] base::Error erroDeStatus(int status);

// The file name to save under: the last element of `nome` on either separator ("/" or
// "\"). Refused, with one message, when that is empty, "." or "..", ends in a dot or a
// blank, holds a colon (a drive or a stream), a control character or another character
// Windows forbids in names, or is a device name of Windows (CON, NUL, COM1, LPT1, ...,
// with or without an extension), so that the same name works on every system.
[[nodiscard]] base::Result<std::string> nomeDoArquivo(std::string_view nome);

// GETs `url` (no header of ours: the address carries its own authorisation; redirects
// followed; 30 minutes for the whole transfer) into a new file beside `destino`, which
// replaces `destino` only once the whole body, of exactly `tamanho` bytes, is there.
// On any failure the new file is removed and `destino` is left untouched.
[[nodiscard]] base::Result<> baixar(const base::Context& ctx, const std::string& url,
                                    const std::filesystem::path& destino, std::int64_t tamanho);

}  // namespace velmarin::panel
