// The dialogs on Linux: zenity's file selection, started from an argument list. Only its
// standard output is read (GTK writes its warnings to standard error), and zenity writes
// the paths as the file system holds them, so accented names come back intact.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/pickers.h"
#include "platform/posix/path_search.h"
#include "platform/process.h"
#include "platform/window.h"

namespace velmarin::platform {
namespace {

constexpr int kCancelado = 1;  // zenity's exit status when the dialog was closed without a choice

void trocarTodos(std::string& texto, std::string_view de, std::string_view para) {
  for (std::size_t i = texto.find(de); i != std::string::npos; i = texto.find(de, i + para.size())) {
    texto.replace(i, de.size(), para);
  }
}

std::vector<std::string> partes(std::string_view texto, char separador) {
  std::vector<std::string> out;
  for (std::size_t inicio = 0;;) {
    const std::size_t fim = texto.find(separador, inicio);
    out.emplace_back(texto.substr(inicio, fim - inicio));
    if (fim == std::string_view::npos) return out;
    inicio = fim + 1;
  }
}

// The filter's pairs as zenity filters ("label | pattern pattern"). The tools carry no
// ".exe" here and a file need not have a dot, so both go from labels and patterns; file
// names are case-sensitive here, so every pattern also goes in upper case (ERP.FDB).
std::vector<std::string> filtrosZenity(const std::string& filtro) {
  const std::vector<std::string> p = partes(filtro, '|');
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
    std::string rotulo = p[i];
    trocarTodos(rotulo, ".exe", "");
    trocarTodos(rotulo, "*.*", "*");
    std::string padroes;
    for (std::string padrao : partes(p[i + 1], ';')) {
      trocarTodos(padrao, ".exe", "");
      trocarTodos(padrao, "*.*", "*");
      std::string maiusculo = padrao;
      for (char& c : maiusculo) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      padroes += (padroes.empty() ? "" : " ") + padrao;
      if (maiusculo != padrao) padroes += " " + maiusculo;
    }
    out.push_back("--file-filter=" + rotulo + " | " + padroes);
  }
  return out;
}

// Runs zenity with the arguments; the output, or nothing when the user cancelled.
base::Result<std::optional<std::string>> zenity(std::vector<std::string> args, const base::Context& ctx) {
  const std::filesystem::path programa = posix::FindProgram("zenity");
  if (programa.empty()) return base::fail("seletor de arquivos: zenity não está instalado");
  args.insert(args.begin(), "--file-selection");
  VB_TRY_ASSIGN(const Collected saida,
                RunCollecting({.program = programa.string(), .args = args, .ctx = ctx, .errors = StdErr::Discarded}));
  if (ctx.done() || saida.exitCode == kCancelado) return std::optional<std::string>();
  if (saida.exitCode != 0) {
    return base::fail("seletor de arquivos: zenity terminou com o código " + std::to_string(saida.exitCode));
  }
  return std::optional<std::string>(saida.output);
}

}  // namespace

base::Result<std::vector<std::string>> PickFiles(std::string_view kind, const base::Context& ctx) {
  if (!GraphicalSession()) return std::vector<std::string>();
  const FiltroArquivos f = fileFilter(kind);
  std::vector<std::string> args = {"--title=Selecionar"};
  // One path a line: a file name may hold zenity's default separator, "|".
  if (f.varios) args.insert(args.end(), {"--multiple", "--separator=\n"});
  for (std::string& filtro : filtrosZenity(f.filtro)) args.push_back(std::move(filtro));
  VB_TRY_ASSIGN(const std::optional<std::string> saida, zenity(std::move(args), ctx));
  std::vector<std::string> paths;
  if (!saida) return paths;
  for (std::string linha : partes(*saida, '\n')) {
    if (linha.ends_with('\r')) linha.pop_back();
    if (!linha.empty()) paths.push_back(std::move(linha));
  }
  return paths;
}

base::Result<std::string> PickFolder(std::string_view inicio, const base::Context& ctx) {
  if (!GraphicalSession()) return std::string();
  std::vector<std::string> args = {"--directory", "--title=Pasta do backup"};
  // A trailing "/" opens the dialog inside the folder rather than at its parent.
  if (!inicio.empty()) args.push_back("--filename=" + std::string(inicio) + (inicio.ends_with('/') ? "" : "/"));
  VB_TRY_ASSIGN(const std::optional<std::string> saida, zenity(std::move(args), ctx));
  std::string pasta = saida.value_or("");
  while (pasta.ends_with('\n') || pasta.ends_with('\r')) pasta.pop_back();
  return pasta;
}

}  // namespace velmarin::platform
