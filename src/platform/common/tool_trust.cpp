/*
 * Settles which tool path is run: with user rights the path comes back as given, otherwise
 * trustedTool decides. untrustedTool builds the refusal text.
 */
#include "platform/tool_trust.h"

namespace velmarin::platform {

const base::Error ErrUntrustedTool = base::Error::Sentinel("ferramenta não confiável");

base::Error untrustedTool(const std::string& tool, const std::string& weak) {
  // The cause is added only when it differs from the tool, so the message does not name the same
  // path twice.
  const std::string because = weak == tool ? "" : " (por causa de " + weak + ")";
  return base::wrapAs("ferramenta não confiável: " + tool + " pode ser alterada por usuários comuns" + because +
                          "; instale-a numa pasta protegida ou deixe o caminho em branco para que seja encontrada "
                          "automaticamente",
                      ErrUntrustedTool);
}

base::Result<std::string> ToolToRun(const std::string& path, Rights rights) {
  if (rights == Rights::User) return path;
  return detail::trustedTool(path);
}

}  // namespace velmarin::platform
