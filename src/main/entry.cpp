#include "main/entry.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "versao/versao.h"

namespace velmarin::entry {
namespace {

constexpr std::string_view kUsage =
    "Uso:\n"
    "  velmarin_backup.exe            painel, ícone e serviço de backup\n"
    "  velmarin_backup.exe install    instala o serviço\n"
    "  velmarin_backup.exe uninstall  remove o serviço\n"
    "  velmarin_backup.exe start      inicia o serviço\n"
    "  velmarin_backup.exe ensure     instala, aponta para este exe e reinicia se o build do serviço for mais velho\n"
    "  velmarin_backup.exe versao     mostra versão, build e data\n"
    "  velmarin_backup.exe service    executa o modo serviço\n";

std::string versionLine() { return "Velmarin Backup — " + versao::Texto() + "\n"; }

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Replaces `path` with a file holding `text` without a line end, permission bits 0644. An
// existing name is removed first and the new file created exclusively, so a link planted under
// that name in a shared temporary folder is never followed by an elevated process.
void writeResult(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::FILE* f = platform::OpenFile(path, "wbx");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::filesystem::permissions(path, std::filesystem::perms(0644), ec);
}

}  // namespace

int printVersion() {
  print(stdout, versionLine());
  return 0;
}

int usage() {
  print(stderr, versionLine() + std::string(kUsage));
  return 2;
}

int finish(const std::optional<base::Error>& err) {
  const std::optional<std::string> resultPath = platform::GetEnv("VELMARIN_BACKUP_RESULT");
  if (resultPath && !resultPath->empty()) writeResult(platform::fromUtf8(*resultPath), err ? err->text() : "ok");
  if (!err) {
    print(stdout, "ok\n");
    return 0;
  }
  print(stderr, err->text() + "\n");
  return 1;
}

}  // namespace velmarin::entry
