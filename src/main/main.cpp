// velmarin_backup: one executable for every role. The service manager's start selects the
// service; otherwise the first argument, compared exactly, selects the action.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/desktop.h"
#include "main/entry.h"
#include "platform/console.h"
#include "platform/launch.h"
#include "versao/versao.h"
#include "winsvc/elevate.h"
#include "winsvc/service.h"

namespace velmarin {
namespace {

using Args = std::span<const std::string>;
using Acao = int (*)(Args args);

void printLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int versao(Args) {
  platform::AttachParentConsole();
  return entry::printVersion();
}

// install, uninstall, start, ensure: the elevated service commands end through finish, so the
// result file reports their outcome to a non-elevated caller.
int comandoServico(Args args) {
  platform::AttachParentConsole();
  base::Result<> feito = winsvc::RunElevated(args.front());
  return entry::finish(feito ? std::nullopt : std::optional(feito.error()));
}

// The service in this console, as the service manager would run it; an interrupt stops it.
int servicoConsole(Args) {
  platform::AttachParentConsole();
  base::Result<> feito = winsvc::Run(true);
  if (feito) return 0;
  printLine(stderr, feito.error().text());
  return 1;
}

// The service started by the service manager has no console: an error is only the status.
int servicoGerenciado() { return winsvc::Run(false) ? 0 : 1; }

struct Comando {
  std::string_view palavra;
  Acao acao;
};

constexpr Comando kComandos[] = {
    {"", entry::runTray},      {"tray", entry::runTray},   {"install", comandoServico}, {"uninstall", comandoServico},
    {"start", comandoServico}, {"ensure", comandoServico}, {"service", servicoConsole}, {"versao", versao},
    {"version", versao},       {"--version", versao},
};

int run(Args args) {
  base::Result<bool> servico = platform::StartedAsService();
  if (!servico) {
    printLine(stderr, servico.error().text());
    return 1;
  }
  if (*servico) return servicoGerenciado();

  std::string_view primeiro = args.empty() ? std::string_view() : std::string_view(args.front());
  for (const Comando& c : kComandos) {
    if (c.palavra == primeiro) return c.acao(args);
  }
  platform::AttachParentConsole();
  return entry::usage();
}

}  // namespace
}  // namespace velmarin

int main(int argc, char** argv) {
  // A program may be started with no arguments at all, not even its own name.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velmarin::run(args);
}
