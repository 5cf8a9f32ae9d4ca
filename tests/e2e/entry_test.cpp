// The built executable run as a user runs it: the first argument picks the action, the output
// goes to the right stream, and the exit status follows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "versao/versao.h"

extern char** environ;

namespace velmarin {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs the program with exactly `argv` (argv[0] included, or none at all) and the test's
// environment changed by `env` (nullopt removes a variable).
Outcome run(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
  testkit::TempDir io;
  fs::path outPath = io / "out";
  fs::path errPath = io / "err";

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) envText.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(VELMARIN_BACKUP_EXE, argp.data(), envp.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = testkit::readFile(outPath);
  o.err = testkit::readFile(errPath);
  return o;
}

Outcome runWith(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  std::vector<std::string> argv{"velmarin_backup"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

// A desktop start of its own: a logon session folder (instance lock, icon files) and a
// configuration folder (the logon entry) inside `tmp`, apart from every other test's.
EnvChanges sessaoPropria(const testkit::TempDir& tmp) {
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {{"XDG_RUNTIME_DIR", (tmp / "run").string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()}};
}

std::string printable(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a.substr(0, 40) + "]";
  return s.empty() ? "(none)" : s;
}

// The version line of the settings this build was configured with.
std::string versionLine() {
  return "Velmarin Backup — " + versao::Texto(VELMARIN_TEST_VERSAO, VELMARIN_TEST_BUILD, VELMARIN_TEST_BUILD_DATA) +
         "\n";
}

const std::string kUsage =
    "Uso:\n"
    "  velmarin_backup.exe            painel, ícone e serviço de backup\n"
    "  velmarin_backup.exe install    instala o serviço\n"
    "  velmarin_backup.exe uninstall  remove o serviço\n"
    "  velmarin_backup.exe start      inicia o serviço\n"
    "  velmarin_backup.exe ensure     instala, aponta para este exe e reinicia se o build do serviço for mais velho\n"
    "  velmarin_backup.exe versao     mostra versão, build e data\n"
    "  velmarin_backup.exe service    executa o modo serviço\n";

TEST(Entry, ReleaseVersionLine) {
  // This release's settings, in the test time zone (UTC−3).
  EXPECT_EQ(versao::Texto("1.0.0", "27", "2026-10-15T12:57:51-03:00"), "Versão 1.0.0 · build 27 · 15/10/2026 12:57");
  Outcome o = runWith({"--version"});
  EXPECT_EQ(o.out, versionLine());
}

TEST(Entry, VersionWordsPrintOneLineOnStandardOutput) {
  const std::vector<std::string> cases[] = {{"--version"}, {"versao"}, {"version"}, {"versao", "tray", "--minimized"}};
  for (const auto& args : cases) {
    Outcome o = runWith(args);
    EXPECT_EQ(o.status, 0) << printable(args);
    EXPECT_EQ(o.out, versionLine()) << printable(args);
    EXPECT_EQ(o.err, "") << printable(args);
  }
}

TEST(Entry, AnyOtherFirstArgumentGetsTheUsage) {
  const std::vector<std::string> cases[] = {
      {"TRAY"},
      {"-h"},
      {"help"},
      {"--help"},
      {"Versao"},
      {"--VERSION"},
      {"tray "},
      {" versao"},
      {"instal"},
      {"Install"},
      {"-v"},
      {"\xff\xfe"},
      {"ß"},
      {"service2"},
      {"--version=1"},
      {"/?"},
      {std::string(100000, 'x')},
  };
  for (const auto& args : cases) {
    Outcome o = runWith(args);
    EXPECT_EQ(o.status, 2) << printable(args);
    EXPECT_EQ(o.out, "") << printable(args);
    EXPECT_EQ(o.err, versionLine() + kUsage) << printable(args);
  }
}

// The desktop mode with a data folder it cannot use fails before any window, so these
// runs end by themselves.
TEST(Entry, StartWithoutEvenAProgramNameEntersTheDesktopMode) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "file", "");
  EnvChanges env = sessaoPropria(tmp);
  env["ProgramData"] = (tmp / "file").string();
  Outcome o = run({}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(o.err.empty());
}

// The service commands end through finish. "start" is the one that changes nothing on a
// machine without the service; whatever its outcome here, the streams, the status and the
// result file must tell the same story.
TEST(Entry, ServiceCommandReportsItsOutcomeInTheResultFile) {
  testkit::TempDir tmp;
  fs::path result = tmp / "velmarin-backup-start.txt";
  // A stale, longer outcome must be replaced, not overwritten in part.
  testkit::writeFile(result, std::string(200, 'o'));
  ::chmod(result.c_str(), 0600);
  Outcome o = runWith({"start", "ignored"}, {{"VELMARIN_BACKUP_RESULT", result.string()}});
  std::string written = testkit::readFile(result);
  if (o.status == 0) {
    EXPECT_EQ(o.out, "ok\n");
    EXPECT_EQ(written, "ok");
  } else {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written.find('\n'), std::string::npos) << written;
    EXPECT_EQ(o.err, written + "\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Entry, OtherActionsWriteNoResultFile) {
  testkit::TempDir tmp;
  fs::path result = tmp / "result.txt";
  EXPECT_EQ(runWith({"versao"}, {{"VELMARIN_BACKUP_RESULT", result.string()}}).status, 0);
  EXPECT_EQ(runWith({"help"}, {{"VELMARIN_BACKUP_RESULT", result.string()}}).status, 2);
  testkit::writeFile(tmp / "file", "");
  EnvChanges env = sessaoPropria(tmp);
  env["VELMARIN_BACKUP_RESULT"] = result.string();
  env["ProgramData"] = (tmp / "file").string();
  EXPECT_EQ(runWith({"tray"}, env).status, 1);
  EXPECT_FALSE(fs::exists(result));
}

TEST(Entry, OddEnvironmentStillGivesTheVersion) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "file", "");
  const EnvChanges cases[] = {
      {{"ProgramData", ""}},
      {{"ProgramData", (tmp / "file").string()}},
      {{"ProgramData", std::nullopt}, {"HOME", std::nullopt}, {"TZ", std::nullopt}},
  };
  for (const auto& env : cases) {
    Outcome o = runWith({"versao"}, env);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with("Velmarin Backup — Versão ")) << o.out;
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  }
}

}  // namespace
}  // namespace velmarin
