/*
 * Runs real child processes through runTool, dumpFirebird and dumpPostgres, then compares the
 * error and the lines a Relatorio collected. HandPace replaces the clock and GatedTool holds a
 * script at chosen points, so the log tests know exactly what was read before each check. The
 * command-line tests put one recording script under the tools' names and read back its arguments
 * and environment. The last group dumps from live PostgreSQL and Firebird servers described by
 * environment variables, and fails when those are not set. Process checks read /proc, so the tests
 * need Linux.
 */
#include "job/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relatorio.h"
#include "testkit/protected_dir.h"
#include "testkit/testkit.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Absolute, since the fake tools link to them from other folders (a build may
// give __FILE__ relative to the test's working folder).
const fs::path kFixtures = fs::absolute(fs::path(__FILE__).parent_path() / "fixtures");

// Keeps the lines in their order; an empty prefix would match every line.
std::vector<std::string> startingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// Each argument is its own list element, so a script or a name with spaces needs no quoting.
platform::Command tool(const fs::path& program, std::vector<std::string> args = {}) {
  return platform::Command{.program = program.string(), .args = std::move(args)};
}

// Runs a helper program to its end and gives its output lines (the exit code must be 0).
std::vector<std::string> runOrFail(const platform::Command& cmd) {
  std::vector<std::string> lines;
  auto proc = platform::Process::Start(cmd);
  if (!proc) {
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty list returned; callers that index the result test for empty first.
    ADD_FAILURE() << proc.error().text();
    return lines;
  }
  for (;;) {
    auto line = proc->readLine();
    // The outer check is a read error, the inner one the end of the output; both end the loop.
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  // Waits only after the output is drained, since a child blocked on a full pipe would not exit.
  auto code = proc->wait();
  EXPECT_TRUE(code && *code == 0) << cmd.program << " failed:\n" << ::testing::PrintToString(lines);
  return lines;
}

// A flush pace the test turns by hand, so that what reaches the log never depends
// on how fast the machine is. turn() lets the flusher take one turn and returns
// once that turn's flush is over.
class HandPace {
 public:
  // The factory and its paces point back to this object, so it must outlive the run; the tests
  // declare it before the thread that runs the tool.
  PaceFactory factory() {
    return [this] { return std::make_unique<Pace>(*this); };
  }

  void turn() {
    std::unique_lock lock(mu_);
    ++pending_;
    cv_.notify_all();
    // pending_ reaching 0 only says the flusher took the turn. It is back in next(), with waiting_
    // set, once the flush is done, so both are needed: pending_ goes 0, 1, 0 while waiting_ goes
    // true, false, true. A stopped run also ends the wait, so a late turn does not hang.
    cv_.wait(lock, [&] { return stopped_ || (pending_ == 0 && waiting_); });
  }

  // Paces still alive: a flusher that outlived its run would keep one.
  int alive() {
    std::lock_guard lock(mu_);
    return alive_;
  }

 private:
  class Pace final : public FlushPace {
   public:
    explicit Pace(HandPace& hand) : hand_(hand) {
      std::lock_guard lock(hand_.mu_);
      // Clears the stop left by an earlier run, so one hand can drive several runs in sequence.
      hand_.stopped_ = false;
      ++hand_.alive_;
    }
    ~Pace() override {
      std::lock_guard lock(hand_.mu_);
      --hand_.alive_;
    }
    Pace(const Pace&) = delete;
    Pace& operator=(const Pace&) = delete;

    // Entering here is what tells turn() that the flush before is over. A stop wins over a turn
    // still pending: it returns false without using that turn up.
    bool next() override {
      std::unique_lock lock(hand_.mu_);
      hand_.waiting_ = true;
      hand_.cv_.notify_all();
      hand_.cv_.wait(lock, [&] { return hand_.pending_ > 0 || hand_.stopped_; });
      hand_.waiting_ = false;
      if (hand_.stopped_) return false;
      --hand_.pending_;
      return true;
    }
    void stop() override {
      std::lock_guard lock(hand_.mu_);
      hand_.stopped_ = true;
      // Wakes everyone, because the flusher in next() and the test in turn() wait on the same
      // condition variable.
      hand_.cv_.notify_all();
    }

   private:
    HandPace& hand_;
  };

  // Guards all the counters and flags below, which the test's thread and the flusher share.
  std::mutex mu_;
  std::condition_variable cv_;
  // Turns asked for and not yet taken by the flusher.
  int pending_ = 0;
  // True while the flusher sits in next(), between two flushes.
  bool waiting_ = false;
  bool stopped_ = false;
  int alive_ = 0;
};

// A shell tool that runs `script`, in which `gate N` waits until the test opens
// gate N.
struct GatedTool {
  // Holds the gates: gate N is open once a file named N exists here.
  testkit::TempDir dir;
  platform::Command command(const std::string& script) const {
    // The script polls every 0.01 s. A gate file stays once written, so a gate opened before the
    // script gets there lets it through at once.
    const std::string gate = "gate() { while [ ! -e '" + dir.path().string() + "/'$1 ]; do sleep 0.01; done; }; ";
    return tool("/bin/sh", {"-c", gate + script});
  }
  void open(int n) const { testkit::writeFile(dir / std::to_string(n), ""); }
};

// True while some process's command line mentions the text.
bool processMentions(const std::string& text) {
  // With the error code the iterator becomes an empty range on failure instead of throwing.
  // Arguments in cmdline are separated by NUL bytes, so the text must lie within a single argument
  // to be found.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = testkit::readFile(entry.path() / "cmdline");  // empty when it has gone
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// The words are looked for anywhere in the line, not as whole words: "terror" counts because it
// contains "erro".
TEST(LinhaGrave, SeriousWordsInAnyCase) {
  struct Case {
    const char* text;
    bool serious;
  } cases[] = {
      {"gbak: ERROR: I/O error", true},
      {"2 errors found", true},
      {"Erro ao abrir", true},
      {"FATAL: conexão", true},
      {"WARNING: something", true},
      {"aviso: índice", true},
      {"Falha na leitura", true},
      {"terror", true},
      {"gbak:writing data for table X", false},
      {"pg_dump: dumping contents", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linhaGrave(c.text), c.serious) << c.text;
}

TEST(RunTool, ShowsSeriousLinesAtOnceAndOnlyTheNewestProgressLineAndHidesPasswords) {
  // No turn of the pace while the tool prints a hundred progress lines: only the
  // last one reaches the log, after the serious ones.
  HandPace pace;
  Relatorio log;
  ASSERT_TRUE(runTool(tool(kFixtures / "chatty-tool.sh"), log.reporter(), pace.factory()).has_value());
  // The list is exact, so the other progress lines were dropped and not merely delayed. Number 100
  // comes last because the end of the run flushes it.
  EXPECT_THAT(log.linhas(), ElementsAre("pg_dump: ERROR: falha de leitura no bloco 30", "Aviso: índice ignorado",
                                        "FATAL: conexão perdida", "progresso 100 de 100"));
}

TEST(RunTool, EachTurnShowsTheNewestLineAndNeverTheSameOneTwice) {
  HandPace pace;
  GatedTool gated;
  Relatorio log;
  // Prints steps 1 to 50, a serious line, and waits; then steps 51 to 100, another serious line,
  // and waits again; then repeats step 100. That last line equals the one already shown, so it
  // must not appear twice.
  const platform::Command cmd = gated.command(
      "i=1; while [ $i -le 50 ]; do echo \"passo $i\"; i=$((i+1)); done; echo 'AVISO: metade'; gate 1; "
      "while [ $i -le 100 ]; do echo \"passo $i\"; i=$((i+1)); done; echo 'AVISO: fim'; gate 2; "
      "echo 'passo 100'");
  // Written by the running thread and read only after join(), so it needs no lock.
  std::optional<base::Result<>> result;
  std::jthread running([&] { result = runTool(cmd, log.reporter(), pace.factory()); });

  // A serious line shows that everything printed before it has been read.
  ASSERT_TRUE(testkit::waitFor([&] { return log.tem("AVISO: metade"); }, 10000ms));
  EXPECT_THAT(log.linhas(), ElementsAre("AVISO: metade"));
  // Of the fifty steps held back only the newest is shown; steps 1 to 49 were replaced before any
  // turn came.
  pace.turn();
  EXPECT_THAT(log.linhas(), ElementsAre("AVISO: metade", "passo 50"));
  pace.turn();  // nothing new since the last turn
  EXPECT_THAT(log.linhas(), ElementsAre("AVISO: metade", "passo 50"));

  gated.open(1);
  ASSERT_TRUE(testkit::waitFor([&] { return log.tem("AVISO: fim"); }, 10000ms));
  pace.turn();
  gated.open(2);  // the tool ends on the line it showed last
  running.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
  EXPECT_THAT(log.linhas(), ElementsAre("AVISO: metade", "passo 50", "AVISO: fim", "passo 100"));
}

TEST(RunTool, SeriousLineArrivesWhileTheToolStillRuns) {
  HandPace pace;
  GatedTool gated;
  Relatorio log;
  // The closed gate keeps the tool alive, so the serious line cannot owe its arrival to the flush
  // at the end.
  const platform::Command cmd = gated.command("echo 'copiando'; echo 'ERRO: disco cheio'; gate 1");
  std::optional<base::Result<>> result;
  std::jthread running([&] { result = runTool(cmd, log.reporter(), pace.factory()); });

  ASSERT_TRUE(testkit::waitFor([&] { return log.tem("ERRO: disco cheio"); }, 10000ms));
  // Ahead of the ordinary line printed before it, which waits for a turn or the end.
  EXPECT_THAT(log.linhas(), ElementsAre("ERRO: disco cheio"));
  gated.open(1);
  running.join();
  ASSERT_TRUE(result && *result);
  // The log is not in printing order here: "copiando" was printed first but waited for the end of
  // the run.
  EXPECT_THAT(log.linhas(), ElementsAre("ERRO: disco cheio", "copiando"));
}

TEST(RunTool, OutcomeOfTheTool) {
  testkit::TempDir dir;
  // A tool ended by a signal reports 128 plus the signal's number, so kill -9 gives 137. A tool
  // that cannot be started gives an error naming its path and the system's reason, not an exit
  // status.
  struct Case {
    std::string name;
    platform::Command cmd;
    std::string error;  // "" for success
  } cases[] = {
      {"exit 0", tool("/bin/sh", {"-c", "echo ok"}), ""},
      {"exit 3", tool("/bin/sh", {"-c", "echo ERRO; exit 3"}), "exit status 3"},
      {"killed", tool("/bin/sh", {"-c", "kill -9 $$"}), "exit status 137"},
      {"missing tool", tool(dir / "gbak"), "iniciar " + (dir / "gbak").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Relatorio log;
    auto result = runTool(c.cmd, log.reporter());
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

TEST(RunTool, OverlongLineEndsTheRunWithAnError) {
  // The tool would hang after the line: the run must end it rather than wait.
  GatedTool gated;
  Relatorio log;
  auto result =
      runTool(gated.command("echo antes; head -c 2097152 /dev/zero | tr '\\0' x; gate 1; echo depois"), log.reporter());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::is(result.error(), platform::ErrLineTooLong));
  // A line read before the fault is still shown, and nothing of the 2,097,152 x's, which come
  // without a line break, reaches the log. Gate 1 is never opened, so "depois" cannot appear.
  EXPECT_THAT(log.linhas(), ElementsAre("antes"));
}

TEST(RunTool, NothingIsReportedAfterItReturns) {
  HandPace pace;
  Relatorio log;
  // "um" is replaced by "dois" before any turn, so only the newest line is left for the final
  // flush.
  ASSERT_TRUE(runTool(tool("/bin/sh", {"-c", "echo um; echo dois"}), log.reporter(), pace.factory()).has_value());
  // The flusher, and the pace it waited on, are gone.
  EXPECT_EQ(pace.alive(), 0);
  EXPECT_THAT(log.linhas(), ElementsAre("dois"));
}

// Fake gbak, psql and pg_dump in a folder of their own, recording how they were called.
struct FakeTools {
  testkit::TempDir dir;
  // Declared after dir because its value is a path inside it. The tools inherit the variable and
  // append their calls to that file.
  testkit::ScopedEnv record{"VELMARIN_FAKE_RECORD", (dir / "record.txt").string()};
  explicit FakeTools(const std::vector<std::string>& names) {
    // The same script stands under each name, and the "tool=" line it records tells which name it
    // was called by.
    for (const auto& n : names) fs::create_symlink(kFixtures / "record-tool.sh", dir / n);
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    // No file means that no tool ran, which the refusal tests read as an empty list.
    std::string text = fs::exists(dir / "record.txt") ? testkit::readFile(dir / "record.txt") : "";
    // Takes text up to each line break: "a\nb\n" gives "a" from 0 to 1, then "b" from 2 to 3. A
    // last piece without a line break is not returned.
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
};

// The same fakes as copies in a folder only root can change, for a process that
// checks its tools; they still record into the temporary folder of `fake`.
struct ProtectedFakes {
  testkit::ProtectedDir base;
  fs::path bin = base / "bin";
  explicit ProtectedFakes(const std::vector<std::string>& names) {
    fs::create_directory(bin);
    // Set explicitly so that the umask of the test process does not decide who may write to the
    // folder.
    fs::permissions(bin, fs::perms(0755));
    // Copied rather than linked, since a link would lead to the fixtures folder, whose owner and
    // rights are those of the source tree.
    for (const auto& n : names) fs::copy_file(kFixtures / "record-tool.sh", bin / n);
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (bin / name).string(); }
};

// The end of the refusal text, which follows the path of the tool at fault.
const std::string kFix =
    " pode ser alterada por usuários comuns; instale-a numa pasta protegida ou deixe o caminho em branco para que "
    "seja encontrada automaticamente";

TEST(DumpToolTrust, AToolOrdinaryUsersCanChangeIsRefusedBeforeAnythingRuns) {
  FakeTools open({"gbak", "pg_dump", "psql"});
  // Opening the folder is enough: whoever can write to it can replace the tool, even when the
  // tool's own rights are strict.
  fs::permissions(open.dir.path(), fs::perms::all);
  auto ctx = base::Context::Background();
  Relatorio log;
  // Both dumps run while this table is built, so the two checks after the loop cover both of them:
  // no tool was called, and the refusal came before the first log line.
  struct Case {
    std::string name;
    base::Result<> result;
    std::string tool;  // the path the refusal names
  } cases[] = {
      {"gbak",
       dumpFirebird(ctx, open.path("gbak"), "localhost", 3050, "/x.fdb", "SYSDBA", "s", "/tmp/x.fbk", log.reporter(),
                    platform::Rights::AboveUser),
       open.path("gbak")},
      {"pg_dump",
       dumpPostgres(ctx, open.path("pg_dump"), "localhost", 5432, "vendas", "postgres", "s", "/tmp/x.dump",
                    log.reporter(), platform::Rights::AboveUser),
       open.path("pg_dump")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_TRUE(base::is(c.result.error(), platform::ErrUntrustedTool)) << c.name;
    EXPECT_THAT(c.result.error().text(), ::testing::StartsWith("ferramenta não confiável: " + c.tool + " ")) << c.name;
  }
  EXPECT_THAT(open.recorded(), ::testing::IsEmpty());
  EXPECT_THAT(log.linhas(), ::testing::IsEmpty());
}

TEST(DumpToolTrust, PsqlBesideAProtectedPgDumpIsCheckedToo) {
  if (!testkit::runsAsRoot())
    GTEST_SKIP() << "needs root: the folders must belong to root and the tool to another user";
  // Given no names, it makes no tools and only supplies the record file for the protected copies.
  FakeTools recorder({});
  auto pg = [&](const std::string& pgDump) {
    Relatorio log;
    return dumpPostgres(base::Context::Background(), pgDump, "localhost", 5432, "vendas", "postgres", "s",
                        "/tmp/x.dump", log.reporter(), platform::Rights::AboveUser);
  };

  ProtectedFakes trusted({"pg_dump", "psql"});
  // A permitted pair must get through first; otherwise a check that refused everything would pass
  // this test.
  ASSERT_TRUE(pg(trusted.path("pg_dump")));
  EXPECT_THAT(recorder.recorded(), ::testing::Contains("tool=psql"));
  EXPECT_THAT(recorder.recorded(), ::testing::Contains("tool=pg_dump"));
  // Removes the calls of the permitted run, so that an empty record below speaks for the refused
  // one alone.
  fs::remove(recorder.dir / "record.txt");

  ProtectedFakes psqlOfAUser({"pg_dump", "psql"});
  // Only psql changes owner. pg_dump, whose path is the one passed in, stays root's, so the
  // refusal can only come from checking psql as well.
  ASSERT_EQ(::chown(psqlOfAUser.path("psql").c_str(), 65534, 65534), 0);
  const auto refused = pg(psqlOfAUser.path("pg_dump"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ferramenta não confiável: " + psqlOfAUser.path("psql") + kFix);
  EXPECT_THAT(recorder.recorded(), ::testing::IsEmpty());
}

TEST(DumpCommandLines, FirebirdCredentialsTravelOnlyInTheEnvironment) {
  FakeTools fake({"gbak"});
  // The machine already has a different password set, so the value recorded below shows that the
  // routine's own replaces it for the tool.
  testkit::ScopedEnv outer("ISC_PASSWORD", "da-maquina");
  Relatorio log;
  auto done = dumpFirebird(base::Context::Background(), fake.path("gbak"), "srv", 3050, "C:\\Dados\\EMPRESA.FDB",
                           "SYSDBA", "s3nh@ secreta", "/tmp/out.fbk", log.reporter(), platform::Rights::User);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // The exact list shows that neither user nor password is among the arguments. The database goes
  // as host/port:path with its backslashes unchanged, and the password arrives whole despite its
  // space.
  EXPECT_THAT(fake.recorded(),
              ElementsAre("tool=gbak", "arg=-b", "arg=-v", "arg=srv/3050:C:\\Dados\\EMPRESA.FDB", "arg=/tmp/out.fbk",
                          "ISC_USER=SYSDBA", "ISC_PASSWORD=s3nh@ secreta", "PGPASSWORD="));
  EXPECT_THAT(log.linhas(),
              ElementsAre("Gerando backup Firebird", "Destino temporário: /tmp/out.fbk", "gbak: trabalhando"));
}

TEST(DumpCommandLines, PostgresTestsTheConnectionThenDumps) {
  FakeTools fake({"pg_dump", "psql"});
  Relatorio log;
  auto done = dumpPostgres(base::Context::Background(), fake.path("pg_dump"), "db.local", 5433, "Vendas 2024",
                           "postgres", "s3nh@", "/tmp/out.dump", log.reporter(), platform::Rights::User);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // Only the path of pg_dump is given; psql is taken from the same folder and runs first. The "--"
  // ends pg_dump's options, so a database name that begins with a dash would still be read as a
  // name.
  EXPECT_THAT(fake.recorded(),
              ElementsAre("tool=psql", "arg=-h", "arg=db.local", "arg=-p", "arg=5433", "arg=-U", "arg=postgres",
                          "arg=-d", "arg=Vendas 2024", "arg=-c", "arg=SELECT 1", "ISC_USER=", "ISC_PASSWORD=",
                          "PGPASSWORD=s3nh@",  //
                          "tool=pg_dump", "arg=--verbose", "arg=--format=c", "arg=--blobs", "arg=--host=db.local",
                          "arg=--port=5433", "arg=--username=postgres", "arg=--file=/tmp/out.dump", "arg=--",
                          "arg=Vendas 2024", "ISC_USER=", "ISC_PASSWORD=", "PGPASSWORD=s3nh@"));
  // The connection test's own output stays out of the log.
  EXPECT_THAT(log.linhas(), ElementsAre("Verificando se o banco \"Vendas 2024\" existe em db.local:5433",
                                        "Iniciando backup do banco: Vendas 2024", "Destino temporário: /tmp/out.dump",
                                        "pg_dump: trabalhando", "Backup do banco concluído"));
}

TEST(DumpCommandLines, FailuresBeforeAndAfterTheTools) {
  FakeTools pgOnly({"pg_dump"});
  FakeTools both({"pg_dump", "psql", "gbak"});
  // The fake's exit code is set per tool name. psql has none set, so the connection test passes
  // and the failure is pg_dump's own.
  testkit::ScopedEnv pgDumpFails("VELMARIN_FAKE_EXIT_pg_dump", "4");
  testkit::ScopedEnv gbakFails("VELMARIN_FAKE_EXIT_gbak", "2");
  auto ctx = base::Context::Background();
  auto pg = [&](const std::string& toolPath, const std::string& db) {
    Relatorio log;
    return dumpPostgres(ctx, toolPath, "localhost", 5432, db, "postgres", "", "/tmp/x.dump", log.reporter(),
                        platform::Rights::User);
  };
  auto fb = [&](const std::string& toolPath) {
    Relatorio log;
    return dumpFirebird(ctx, toolPath, "localhost", 3050, "/x.fdb", "SYSDBA", "", "/tmp/x.fbk", log.reporter(),
                        platform::Rights::User);
  };
  // A psql that cannot be started reads the same as a failed connection. A failing pg_dump has its
  // status wrapped in a Postgres message, while gbak's is passed on bare. A database name of only
  // blanks counts as not given.
  struct Case {
    std::string name;
    base::Result<> result;
    std::string error;
  } cases[] = {
      {"no pg_dump", pg("", "vendas"), "pg_dump.exe não encontrado"},
      {"blank database", pg(both.path("pg_dump"), " \t "), "informe o nome do banco Postgres"},
      {"no psql beside pg_dump", pg(pgOnly.path("pg_dump"), "vendas"),
       "banco vendas não foi encontrado ou a conexão falhou"},
      {"pg_dump fails", pg(both.path("pg_dump"), "vendas"), "falha no backup do Postgres: exit status 4"},
      {"no gbak", fb(""), "gbak.exe não encontrado"},
      {"gbak fails", fb(both.path("gbak")), "exit status 2"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().text(), c.error) << c.name;
  }
}

TEST(DumpCancellation, CancellingKillsTheToolAndGivesTheContextError) {
  testkit::TempDir dir;
  fs::create_symlink(kFixtures / "slow-tool.sh", dir / "gbak");
  fs::create_symlink(kFixtures / "slow-tool.sh", dir / "pg_dump");
  // Makes the connection test succeed at once, so the cancellation meets pg_dump and not psql.
  fs::create_symlink("/bin/true", dir / "psql");
  testkit::ScopedEnv pidFile("VELMARIN_FAKE_PIDFILE", (dir / "pid").string());
  using Dump =
      base::Result<> (*)(const base::Context&, const std::string&, const std::string&, int, const std::string&,
                         const std::string&, const std::string&, const std::string&, const Reporter&, platform::Rights);
  // Both dumps take the same parameters, so one pointer type serves; a call through a pointer has
  // no default arguments, hence every one is passed.
  for (auto [name, dump] : {std::pair<std::string, Dump>{"gbak", dumpFirebird}, {"pg_dump", dumpPostgres}}) {
    // The first round's pid would otherwise let the second canceller act before its tool has
    // started.
    fs::remove(dir / "pid");
    auto ctx = base::Context::Background().withCancel();
    std::jthread canceller([&] {
      // Waits for content and not just for the file, which exists, empty, for a moment before the
      // pid is written. After 30 s the cancellation comes anyway, so a tool that never starts
      // cannot hold the test.
      testkit::waitFor([&] { return fs::exists(dir / "pid") && !testkit::readFile(dir / "pid").empty(); }, 30s);
      ctx.cancel();
    });
    Relatorio log;
    auto done = dump(ctx, (dir / name).string(), "localhost", 1, "banco", "u", "p", (dir / "out").string(),
                     log.reporter(), platform::Rights::User);
    ASSERT_FALSE(done.has_value()) << name;
    EXPECT_TRUE(base::is(done.error(), base::ErrCanceled)) << name << ": " << done.error().text();
    // The text is exact: no "falha no backup" wording is put around a cancellation, even for
    // pg_dump.
    EXPECT_EQ(done.error().text(), "context canceled") << name;
    // Ended by the cancellation: the tool never got to the end of its wait.
    EXPECT_THAT(log.linhas(), ::testing::Not(::testing::Contains("terminou"))) << name;
    int pid = std::stoi(testkit::readFile(dir / "pid"));
    // A killed process keeps its /proc entry until its parent waits for it, so an absent entry
    // means it was both ended and reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << name;
  }
}

// The servers started by scripts/db-servers.sh; a missing variable fails the test.
std::string serverEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An empty variable counts as unset. The failure is not fatal, so one run names every variable
  // that is lacking, and ok() then stops the test.
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the test servers with `source <(scripts/db-servers.sh start <dir>)`";
    return "";
  }
  return v;
}

struct PgServer {
  std::string host = serverEnv("VELMARIN_TEST_PG_HOST");
  std::string portText = serverEnv("VELMARIN_TEST_PG_PORT");
  std::string user = serverEnv("VELMARIN_TEST_PG_USER");
  std::string password = serverEnv("VELMARIN_TEST_PG_PASSWORD");
  std::string db = serverEnv("VELMARIN_TEST_PG_DB");
  std::string bin = serverEnv("VELMARIN_TEST_PG_BIN");
  std::string table = serverEnv("VELMARIN_TEST_PG_TABLE");
  std::string rows = serverEnv("VELMARIN_TEST_PG_ROWS");
  // Must be asserted before port(), since std::stoi throws on empty text.
  [[nodiscard]] bool ok() const { return !rows.empty() && !bin.empty() && !portText.empty(); }
  [[nodiscard]] int port() const { return std::stoi(portText); }
  [[nodiscard]] std::string pgDump() const { return bin + "/pg_dump"; }

  // psql as the test role against a database, for the test's own set-up.
  [[nodiscard]] platform::Command psql(const std::string& database, const std::string& sql) const {
    // -At prints bare values without header or padding, so a count comes back as the line "1".
    // ON_ERROR_STOP turns an SQL error into a failing exit code, which runOrFail reports.
    return platform::Command{
        .program = bin + "/psql",
        .args = {"-h", host, "-p", portText, "-U", user, "-d", database, "-v", "ON_ERROR_STOP=1", "-At", "-c", sql},
        .env = {{"PGPASSWORD", password}}};
  }
};

struct FbServer {
  std::string host = serverEnv("VELMARIN_TEST_FB_HOST");
  std::string portText = serverEnv("VELMARIN_TEST_FB_PORT");
  std::string user = serverEnv("VELMARIN_TEST_FB_USER");
  std::string password = serverEnv("VELMARIN_TEST_FB_PASSWORD");
  std::string db = serverEnv("VELMARIN_TEST_FB_DB");
  std::string gbak = serverEnv("VELMARIN_TEST_FB_GBAK");
  std::string isql = serverEnv("VELMARIN_TEST_FB_ISQL");
  std::string table = serverEnv("VELMARIN_TEST_FB_TABLE");
  std::string rows = serverEnv("VELMARIN_TEST_FB_ROWS");
  [[nodiscard]] bool ok() const { return !rows.empty() && !gbak.empty() && !portText.empty(); }
  [[nodiscard]] int port() const { return std::stoi(portText); }
  // Gives the form that gbak and isql take for a remote database, such as srv/3050:/x.fdb.
  [[nodiscard]] std::string at(const std::string& path) const { return host + "/" + portText + ":" + path; }
  [[nodiscard]] std::vector<platform::EnvVar> credentials() const {
    return {{"ISC_USER", user}, {"ISC_PASSWORD", password}};
  }
};

// Rows of the table in a custom-format dump, read back by pg_restore as a script.
std::size_t rowsInPgDump(const PgServer& pg, const fs::path& dump) {
  // With "-f -" and no database named, pg_restore writes the dump as an SQL script to its output
  // and needs no server.
  std::vector<std::string> script = runOrFail(tool(pg.bin + "/pg_restore", {"-f", "-", dump.string()}));
  std::size_t rows = 0;
  bool inCopy = false;
  for (const auto& line : script) {
    // The space after the name keeps a table whose name merely begins the same from matching. This
    // branch comes first, so the COPY line itself is not counted.
    if (line.starts_with("COPY public." + pg.table + " ")) {
      inCopy = true;
    } else if (inCopy && line == "\\.") {
      inCopy = false;
    } else if (inCopy) {
      // COPY text writes a line break inside a value as an escape, so one line is one row.
      ++rows;
    }
  }
  return rows;
}

TEST(PostgresDump, RealServerDumpRestoresTheRows) {
  PgServer pg;
  ASSERT_TRUE(pg.ok());
  testkit::TempDir dir;
  fs::path out = dir / "velmarin_backup_20261015.dump";
  Relatorio log;
  // Checked first, as the service checks them.
  auto done = dumpPostgres(base::Context::Background(), pg.pgDump(), pg.host, pg.port(), pg.db, pg.user, pg.password,
                           out.string(), log.reporter(), platform::Rights::AboveUser);
  ASSERT_TRUE(done.has_value()) << done.error().text();

  std::vector<std::string> lines = log.linhas();
  // Fatal, because the first three lines and the last are read by position.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Verificando se o banco \"" + pg.db + "\" existe em " + pg.host + ":" + pg.portText);
  EXPECT_EQ(lines[1], "Iniciando backup do banco: " + pg.db);
  EXPECT_EQ(lines[2], "Destino temporário: " + out.string());
  EXPECT_FALSE(startingWith(lines, "pg_dump: ").empty());
  EXPECT_EQ(lines.back(), "Backup do banco concluído");
  for (const auto& l : lines) EXPECT_EQ(l.find(pg.password), std::string::npos);

  std::vector<std::string> list = runOrFail(tool(pg.bin + "/pg_restore", {"--list", out.string()}));
  bool hasData = false;
  // The dump's table of contents must list the table's data and not only its definition, which has
  // a separate entry.
  for (const auto& l : list) hasData = hasData || l.find("TABLE DATA public " + pg.table + " ") != std::string::npos;
  EXPECT_TRUE(hasData);
  EXPECT_EQ(rowsInPgDump(pg, out), static_cast<std::size_t>(std::stoul(pg.rows)));
}

TEST(PostgresDump, WrongPasswordOrUnknownDatabaseFailTheConnectionTest) {
  PgServer pg;
  ASSERT_TRUE(pg.ok());
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string db;
    std::string password;
  } cases[] = {
      {"wrong password", pg.db, pg.password + "x"},
      {"unknown database", "nao_existe", pg.password},
      {"nobody listens", pg.db, pg.password},
  };
  for (const auto& c : cases) {
    // Same credentials and database as the server that works, so the port alone makes this case
    // fail.
    int port = c.name == "nobody listens" ? 1 : pg.port();
    Relatorio log;
    auto done = dumpPostgres(base::Context::Background(), pg.pgDump(), pg.host, port, c.db, pg.user, c.password,
                             (dir / "x.dump").string(), log.reporter());
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().text(), "banco " + c.db + " não foi encontrado ou a conexão falhou") << c.name;
    // One line and no output file together show that pg_dump was not started after the connection
    // test failed.
    EXPECT_EQ(log.linhas().size(), 1u) << c.name << ": only the connection-test line";
    EXPECT_FALSE(fs::exists(dir / "x.dump")) << c.name;
  }
}

TEST(PostgresDump, CancellingADumpWaitingOnALockEndsIt) {
  PgServer pg;
  ASSERT_TRUE(pg.ok());
  // A database of our own, so the lock below blocks no other test's dump.
  const std::string scratch = "velmarin_cancel_" + std::to_string(::getpid());
  runOrFail(pg.psql(pg.db, "create database " + scratch));
  runOrFail(pg.psql(scratch, "create table t (id integer)"));
  // Holds the table until the database is dropped at the end, so only the cancellation can end the dump.
  auto holder =
      platform::Process::Start(pg.psql(scratch, "begin; lock table t in access exclusive mode; select pg_sleep(600)"));
  ASSERT_TRUE(holder.has_value());
  // The dump must not start before the lock is granted, or it could read the table and finish
  // without ever waiting.
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        auto granted = runOrFail(pg.psql(scratch,
                                         "select count(*) from pg_locks where relation = 't'::regclass "
                                         "and mode = 'AccessExclusiveLock' and granted"));
        return !granted.empty() && granted[0] == "1";
      },
      5000ms));

  testkit::TempDir dir;
  fs::path out = dir / "cancelado.dump";
  auto ctx = base::Context::Background().withCancel();
  Relatorio log;
  // Plain bool: the canceller writes it, and it is read only after join().
  bool dumpWaited = false;
  std::jthread canceller([&] {
    // Cancels once the server itself reports this database's pg_dump as waiting on a lock. After
    // 20 s it cancels regardless, so the dump cannot block for good, and the check on dumpWaited
    // tells that case apart.
    dumpWaited = testkit::waitFor(
        [&] {
          auto waiting =
              runOrFail(pg.psql(pg.db, "select count(*) from pg_stat_activity where datname = '" + scratch +
                                           "' and application_name = 'pg_dump' and wait_event_type = 'Lock'"));
          return !waiting.empty() && waiting[0] == "1";
        },
        20000ms);
    ctx.cancel();
  });
  auto done =
      dumpPostgres(ctx, pg.pgDump(), pg.host, pg.port(), scratch, pg.user, pg.password, out.string(), log.reporter());
  canceller.join();
  EXPECT_TRUE(dumpWaited) << "pg_dump never waited on the lock";
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "context canceled");
  // The dump's pid is not known here, but the output path lies in this test's own temporary folder
  // and stands on pg_dump's command line.
  EXPECT_FALSE(processMentions(out.string())) << "pg_dump still runs";
  EXPECT_THAT(log.linhas(), ::testing::Not(::testing::Contains("Backup do banco concluído")));

  // Ends the lock holder's session too.
  runOrFail(pg.psql(pg.db, "drop database " + scratch + " with (force)"));
}

TEST(FirebirdDump, RealServerBackupRestoresTheRows) {
  FbServer fb;
  ASSERT_TRUE(fb.ok());
  testkit::TempDir dir;
  fs::path out = dir / "velmarin_backup_20261015.fbk";
  Relatorio log;
  // Checked first, as the service checks it.
  auto done = dumpFirebird(base::Context::Background(), fb.gbak, fb.host, fb.port(), fb.db, fb.user, fb.password,
                           out.string(), log.reporter(), platform::Rights::AboveUser);
  ASSERT_TRUE(done.has_value()) << done.error().text();

  std::vector<std::string> lines = log.linhas();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Gerando backup Firebird");
  EXPECT_EQ(lines[1], "Destino temporário: " + out.string());
  // gbak's own closing line ends the log: it is the newest line when the tool exits, and
  // dumpFirebird adds none after it.
  EXPECT_THAT(lines.back(), HasSubstr("gbak:closing file, committing, and finishing"));
  for (const auto& l : lines) EXPECT_EQ(l.find(fb.password), std::string::npos);

  // Restore into a scratch database on the same server and count the rows.
  fs::path scratch = dir / "restaurado.fdb";
  // Restored from the file just written, so the row count checks the backup's content and not only
  // gbak's exit code.
  runOrFail(platform::Command{
      .program = fb.gbak, .args = {"-c", out.string(), fb.at(scratch.string())}, .env = fb.credentials()});
  testkit::writeFile(dir / "count.sql", "select count(*) from " + fb.table + ";\n");
  std::vector<std::string> counted =
      runOrFail(platform::Command{.program = fb.isql,
                                  .args = {"-q", "-i", (dir / "count.sql").string(), fb.at(scratch.string())},
                                  .env = fb.credentials()});
  // isql prints a header, a rule and the count, padded with blanks.
  EXPECT_THAT(counted, ::testing::Contains(::testing::MatchesRegex(" *" + fb.rows + " *")));
}

TEST(FirebirdDump, FailuresKeepTheToolsErrorAndNeverLogThePassword) {
  FbServer fb;
  ASSERT_TRUE(fb.ok());
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string gbak;
    std::string db;
    std::string password;
    std::string error;
    // Whether a "gbak: ERROR" line is expected in the log.
    bool toolErrorLogged;
  } cases[] = {
      // gbak's own complaint names the password, so it stays out of the log.
      {"wrong password", fb.gbak, fb.db, "errada", "exit status 1", false},
      {"unknown database", fb.gbak, (dir / "nao_existe.fdb").string(), fb.password, "exit status 1", true},
      // Nothing there, inside folders only root can change: nothing to refuse, and the start fails.
      {"wrong gbak path", "/usr/lib/velmarin-sem-gbak/gbak", fb.db, fb.password,
       "iniciar /usr/lib/velmarin-sem-gbak/gbak: No such file or directory", false},
  };
  for (const auto& c : cases) {
    Relatorio log;
    auto done = dumpFirebird(base::Context::Background(), c.gbak, fb.host, fb.port(), c.db, fb.user, c.password,
                             (dir / "x.fbk").string(), log.reporter(), platform::Rights::AboveUser);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().text(), c.error) << c.name;
    std::vector<std::string> lines = log.linhas();
    // Compared with the flag both ways: the line must be there for the unknown database and must
    // be absent for the wrong password.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("gbak: ERROR"); }) > 0,
              c.toolErrorLogged)
        << c.name << ": " << ::testing::PrintToString(lines);
    for (const auto& l : lines) {
      std::string lowered = l;
      // Lowered first because the word may come in any case. The word itself is forbidden, not
      // just the password's value.
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
      EXPECT_EQ(lowered.find("password"), std::string::npos) << c.name << ": " << l;
    }
  }
}

}  // namespace
}  // namespace velmarin::job
