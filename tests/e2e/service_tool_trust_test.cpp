// The service runs as root and reads routines that every local user can write: a Firebird
// routine whose gbak sits where an ordinary user can change it is refused before the tool
// runs, and the same tool in a folder only root can change runs.

#include <unistd.h>

#include "service_fixture.h"
#include "testkit/protected_dir.h"

namespace velmarin::e2e {
namespace {

// Runs the service as root against Firebird routines whose gbak is a planted shell script, and
// checks which scripts it agrees to start. The fixture plants the scripts and writes matching
// routines to the portal simulator and the local store, all before the service starts. The test
// then loosens the owner or mode of some locations, waits until every routine has a finished run,
// stops the service and compares status, error text and log. The mark file a script leaves shows,
// apart from what the service reports, whether it was started.
constexpr uid_t kNobody = 65534;

class ServiceToolTrust : public ServiceSandbox {
 protected:
  void SetUp() override {
    // The skip returns before the sandbox is set up, and googletest then leaves out the test body,
    // so its chown calls are reached only as root.
    if (!testkit::runsAsRoot()) {
      GTEST_SKIP() << "needs root: the service must run as root and the folders belong to another user";
    }
    ServiceSandbox::SetUp();
    saveToken();
  }

  // A gbak that leaves a mark when it runs and writes a small dump to its last argument.
  fs::path plantGbak(const fs::path& folder, const std::string& key) {
    fs::create_directories(folder);
    const fs::path gbak = folder / "gbak";
    // The empty loop walks the arguments and leaves the final one in $last: called with "a b
    // out.fbk", the script writes its dump to out.fbk. The mark's path stands in single quotes, so
    // a key must not contain one.
    testkit::writeFile(gbak, "#!/bin/sh\necho ran > '" + (tmp_ / ("ran-" + key)).string() +
                                 "'\nfor last; do :; done\necho fbk > \"$last\"\n");
    // Only the owner may write the script, so a case becomes weak through the ownership and folder
    // modes the test changes afterwards.
    fs::permissions(gbak, fs::perms(0755));
    return gbak;
  }

  [[nodiscard]] bool ran(const std::string& key) const { return fs::exists(tmp_ / ("ran-" + key)); }

  // Firebird routines due since midnight, one per (key, gbak), known to the portal.
  void addFirebirdRoutines(const std::vector<std::pair<std::string, fs::path>>& routines) {
    std::vector<store::ConfigLocal> local;
    std::vector<store::RotinaLocal> remote;
    for (const auto& [key, gbak] : routines) {
      portalsim::Rotina r;
      r.chave = key;
      r.tipo = "banco_dados";
      r.nome = "Banco " + key;
      r.horario = "00:00";
      const std::string remoteId = sim_.addRotina(kToken, r);
      const nlohmann::json detalhe = {{"servidor", "localhost"},
                                      {"porta", 3050},
                                      {"usuario", "SYSDBA"},
                                      {"caminho_banco", "/srv/" + key + ".fdb"},
                                      {"gbak", gbak.string()}};
      local.push_back({.Chave = key,
                       .Tipo = "banco_dados",
                       .Nome = r.nome,
                       .Horario = "00:00",
                       .QuantidadeArquivos = 7,
                       .RetencaoDias = 30,
                       .Ativo = true,
                       .Motor = "firebird",
                       .ConfigJSON = detalhe.dump()});
      remote.push_back({.Chave = key,
                        .Tipo = "banco_dados",
                        .RemoteID = remoteId,
                        .Nome = r.nome,
                        .Horario = "00:00",
                        .QuantidadeArquivos = 7,
                        .RetencaoDias = 30,
                        .Ativo = true});
    }
    store::DB db = openStore();
    // ASSERT_TRUE returns without a value on failure, so this helper has to stay void.
    ASSERT_TRUE(db.SetPasta((tmp_ / "destino").string()));
    ASSERT_TRUE(db.SaveConfig(local));
    ASSERT_TRUE(db.ReplaceRotinas(remote));
  }

  // The finished local runs by routine key, once `count` of them have finished.
  std::map<std::string, store::Execucao> finishedRuns(std::size_t count) {
    std::map<std::string, store::Execucao> byKey;
    const bool done = testkit::waitFor(
        [&] {
          // Each poll rebuilds the map from a fresh read of the store, so nothing from an earlier
          // poll is counted.
          byKey.clear();
          store::DB db = openStore();
          const auto runs = db.ListExecucoes("", 50);
          if (!runs) return false;
          for (const store::Execucao& e : *runs) {
            // Two finished runs of one key share an entry, so the size compared with `count` is
            // the number of routines, not of runs.
            if (e.Status != "em_andamento") byKey[e.Chave] = e;
          }
          return byKey.size() == count;
        },
        90s);
    // After a time-out the map goes back incomplete, so callers must check that a key is there
    // before using it.
    EXPECT_TRUE(done) << serviceStderr();
    return byKey;
  }

  testkit::ProtectedDir base_;
};

TEST_F(ServiceToolTrust, AToolOrdinaryUsersCanChangeIsRefusedAndTheSameToolInAProtectedFolderRuns) {
  const fs::path userFolder = base_ / "usuario";
  const fs::path openFolder = base_ / "aberta";
  const fs::path openParent = base_ / "pai";
  struct Case {
    std::string key;
    fs::path gbak;
    fs::path weak;  // empty: the tool runs
  };
  const std::vector<Case> cases = {
      {"usuario", plantGbak(userFolder, "usuario"), userFolder},
      {"aberta", plantGbak(openFolder, "aberta"), openFolder},
      {"pai", plantGbak(openParent / "bin", "pai"), openParent},
      {"protegida", plantGbak(base_ / "protegida", "protegida"), {}},
  };
  ASSERT_EQ(::chown(userFolder.c_str(), kNobody, kNobody), 0);
  // Index 0 is the "usuario" case, so that row has to stay first.
  ASSERT_EQ(::chown(cases[0].gbak.c_str(), kNobody, kNobody), 0);
  fs::permissions(openFolder, fs::perms::all);
  // Only the parent is opened to everyone; "bin" and its gbak stay as planted. This case passes
  // only if the check looks above the tool's own folder.
  fs::permissions(openParent, fs::perms::all);
  std::vector<std::pair<std::string, fs::path>> routines;
  for (const Case& c : cases) routines.emplace_back(c.key, c.gbak);
  addFirebirdRoutines(routines);

  startService();
  const auto runs = finishedRuns(cases.size());
  signalService(SIGTERM);
  EXPECT_EQ(waitExit(15s), 0) << serviceStderr();

  const std::string log = serviceLog();
  for (const Case& c : cases) {
    ASSERT_TRUE(runs.contains(c.key)) << c.key;
    const store::Execucao& run = runs.at(c.key);
    if (c.weak.empty()) {
      EXPECT_EQ(run.Status, "ok") << c.key << ": " << run.Erro;
      EXPECT_TRUE(ran(c.key)) << c.key;
      continue;
    }
    // The message names both the tool and the folder at fault: for "pai" that is pai/bin/gbak
    // because of pai.
    const std::string refusal = "ferramenta não confiável: " + c.gbak.string() +
                                " pode ser alterada por usuários comuns (por causa de " + c.weak.string() +
                                "); instale-a numa pasta protegida ou deixe o caminho em branco para que seja "
                                "encontrada automaticamente";
    EXPECT_EQ(run.Status, "falhou") << c.key;
    EXPECT_EQ(run.Erro, refusal) << c.key;
    EXPECT_FALSE(ran(c.key)) << c.key << ": the planted tool ran";
    EXPECT_NE(log.find("rotina Banco " + c.key + ": " + refusal + "\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace velmarin::e2e
