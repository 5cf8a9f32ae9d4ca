#include "job/dump.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/tools.h"

namespace velmarin::job {
namespace {

using namespace std::chrono_literals;

// Ordinary tool lines reach the log at most this often.
constexpr auto kFlushEvery = 1s;

// The pace of a real run: a turn every kFlushEvery.
class SecondPace final : public FlushPace {
 public:
  bool next() override {
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, kFlushEvery, [this] { return stopped_; });
  }
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// Passes the newest ordinary line to the reporter at each turn of its pace,
// and once more when stopped, unless it is the one shown last.
class Flusher {
 public:
  Flusher(const Reporter& report, std::unique_ptr<FlushPace> pace)
      : report_(report), pace_(std::move(pace)), thread_([this] { loop(); }) {}
  ~Flusher() { stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void offer(std::string line) {
    std::lock_guard lock(mu_);
    latest_ = std::move(line);
  }

  // Makes the last flush and waits for it.
  void stop() {
    pace_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::string shown;
    for (;;) {
      const bool more = pace_->next();
      std::string line;
      {
        std::lock_guard lock(mu_);
        line = latest_;
      }
      if (!line.empty() && line != shown) {
        shown = line;
        report_(line);
      }
      if (!more) return;
    }
  }

  const Reporter& report_;
  const std::unique_ptr<FlushPace> pace_;
  std::mutex mu_;
  std::string latest_;
  std::thread thread_;
};

// Waits for the process on a thread of its own, hands the outcome over and
// then ends the reading side, so the reader stops even if a process the tool
// started still holds the output open.
class Waiter {
 public:
  explicit Waiter(platform::Process& proc)
      : proc_(proc), outcome_(promise_.get_future()), thread_([this] {
          promise_.set_value(proc_.wait());
          proc_.closeOutput();
        }) {}
  // Only reached early when the reader failed: end the tool so the wait ends.
  ~Waiter() {
    if (thread_.joinable()) {
      proc_.terminate();
      thread_.join();
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  base::Result<int> outcome() {
    thread_.join();
    return outcome_.get();
  }

 private:
  platform::Process& proc_;
  std::promise<base::Result<int>> promise_;
  std::future<base::Result<int>> outcome_;
  std::thread thread_;
};

// The tool's lines into the reporter; an error only when the output cannot be read.
base::Result<> relayOutput(platform::Process& proc, const Reporter& report, Flusher& flusher) {
  for (;;) {
    VB_TRY_ASSIGN(std::optional<std::string> raw, proc.readLine());
    if (!raw) return {};
    std::string line(base::trim(*raw));
    if (line.empty() || base::lowerASCII(line).find("password") != std::string::npos) continue;
    if (linhaGrave(line)) {
      report(line);
    } else {
      flusher.offer(std::move(line));
    }
  }
}

// The tool's error, or the context's when the run was cancelled meanwhile.
base::Error cancelledOr(const base::Context& ctx, base::Error err) {
  if (auto cancelled = ctx.err()) return *cancelled;
  return err;
}

}  // namespace

std::unique_ptr<FlushPace> everySecond() { return std::make_unique<SecondPace>(); }

bool linhaGrave(std::string_view text) {
  const std::string t = base::lowerASCII(text);
  for (std::string_view word : {"error", "erro", "fatal", "warning", "aviso", "falha"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

base::Result<> runTool(const platform::Command& cmd, const Reporter& report, const PaceFactory& pace) {
  VB_TRY_ASSIGN(platform::Process proc, platform::Process::Start(cmd));
  base::Result<> read;
  base::Result<int> exit = 0;
  {
    Waiter waiter(proc);
    Flusher flusher(report, pace());
    read = relayOutput(proc, report, flusher);
    if (!read) proc.terminate();
    flusher.stop();
    exit = waiter.outcome();
  }
  if (!read) return read;
  if (!exit) return base::fail(exit.error());
  if (*exit != 0) return base::fail("exit status " + std::to_string(*exit));
  return {};
}

base::Result<> dumpFirebird(const base::Context& ctx, const std::string& tool, const std::string& host, int port,
                            const std::string& database, const std::string& user, const std::string& password,
                            const std::string& output, const Reporter& report, platform::Rights rights) {
  if (tool.empty()) return base::fail("gbak.exe não encontrado");
  VB_TRY_ASSIGN(const std::string program, platform::ToolToRun(tool, rights));
  const std::string connection = host + "/" + std::to_string(port) + ":" + database;
  report("Gerando backup Firebird");
  report("Destino temporário: " + output);
  platform::Command gbak{
      .program = program,
      .args = {"-b", "-v", connection, output},
      .env = {{"ISC_USER", user}, {"ISC_PASSWORD", password}},
      .ctx = ctx,
  };
  auto done = runTool(gbak, report);
  if (!done) return base::fail(cancelledOr(ctx, done.error()));
  return {};
}

base::Result<> dumpPostgres(const base::Context& ctx, const std::string& tool, const std::string& host, int port,
                            const std::string& database, const std::string& user, const std::string& password,
                            const std::string& output, const Reporter& report, platform::Rights rights) {
  if (tool.empty()) return base::fail("pg_dump.exe não encontrado");
  if (base::trim(database).empty()) return base::fail("informe o nome do banco Postgres");
  VB_TRY_ASSIGN(const std::string pgDump, platform::ToolToRun(tool, rights));
  VB_TRY_ASSIGN(const std::string psqlPath, platform::ToolToRun(platform::PsqlBeside(pgDump), rights));
  const std::string portText = std::to_string(port);
  const std::vector<platform::EnvVar> env{{"PGPASSWORD", password}};

  report("Verificando se o banco \"" + database + "\" existe em " + host + ":" + portText);
  // The connection test only answers yes or no; its own output is not logged.
  platform::Command psql{
      .program = psqlPath,
      .args = {"-h", host, "-p", portText, "-U", user, "-d", database, "-c", "SELECT 1"},
      .env = env,
      .ctx = ctx,
  };
  if (auto tested = runTool(psql, [](const std::string&) {}); !tested) {
    return base::fail(cancelledOr(ctx, base::Error("banco " + database + " não foi encontrado ou a conexão falhou")));
  }

  report("Iniciando backup do banco: " + database);
  report("Destino temporário: " + output);
  // "--" ends the options, so a database name that begins with a dash is
  // still taken as the name and cannot change what pg_dump does.
  platform::Command dump{
      .program = pgDump,
      .args = {"--verbose", "--format=c", "--blobs", "--host=" + host, "--port=" + portText, "--username=" + user,
               "--file=" + output, "--", database},
      .env = env,
      .ctx = ctx,
  };
  if (auto dumped = runTool(dump, report); !dumped) {
    return base::fail(cancelledOr(ctx, base::wrap("falha no backup do Postgres", dumped.error())));
  }
  report("Backup do banco concluído");
  return {};
}

}  // namespace velmarin::job
