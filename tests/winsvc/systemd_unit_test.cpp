// The systemd unit that stands for the service here: its text, reading it back,
// and the words systemctl answers with.

#include <gtest/gtest.h>

#include "platform/posix/systemd_unit.h"
#include "winsvc/manage.h"

namespace velmarin::platform::systemd {
namespace {

// Compared as a whole, so a change in the order, quoting or blank lines of the unit fails here.
// The program path is quoted and the argument "service" stands outside the quotes.
TEST(SystemdUnit, TextOfTheInstalledService) {
  auto text = UnitFileText(winsvc::configuracaoServico("/opt/velmarin/velmarin_backup"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "# Executa os backups do Velmarin em segundo plano, mesmo sem usuário logado.\n"
            "[Unit]\n"
            "Description=Velmarin Backup\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/velmarin/velmarin_backup\" service\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(UnitNameFor("VelmarinBackupService"), "velmarin-backup.service");
}

// Writing and parsing must be exact inverses. The path with %% and $$ already doubled has to come
// back doubled: a parser that undid more than the writer added would return a single sign.
TEST(SystemdUnit, ReadsBackWhatItWrote) {
  // % and $ would be systemd specifiers and variables if written as they are.
  for (const char* exe :
       {"/opt/velmarin/velmarin_backup", "/srv/100% backup/$HOME/velmarin_backup", "/opt/a%%b/$$/velmarin_backup"}) {
    SCOPED_TRACE(exe);
    auto config = winsvc::configuracaoServico(exe);
    auto text = UnitFileText(config);
    ASSERT_TRUE(text);
    auto back = ParseUnitFile(*text);
    EXPECT_EQ(back.commandLine, config.commandLine);
    EXPECT_EQ(back.displayName, config.displayName);
    EXPECT_EQ(back.description, config.description);
    EXPECT_EQ(back.dependencies, config.dependencies);
  }
  // The round trip would also pass if neither side escaped anything, so the written text is
  // checked too: 100% must stand in the file as 100%%.
  auto text = UnitFileText(winsvc::configuracaoServico("/srv/100% backup/velmarin_backup"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ExecStart=\"/srv/100%% backup/velmarin_backup\" service\n"), std::string::npos);
}

// A unit file holds one directive per line, so the part of this path after the break would be read
// as an ExecStartPre of its own. UnitFileText returns an error and no text.
TEST(SystemdUnit, LineBreaksCannotAddDirectives) {
  auto config = winsvc::configuracaoServico("/tmp/x\nExecStartPre=/bin/sh -c evil");
  auto text = UnitFileText(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "configuração do serviço com quebra de linha");
}

TEST(SystemdUnit, StatesAndStartTypes) {
  struct StateCase {
    const char* word;
    ServiceState state;
  };
  // A failed unit has no running process and counts as Stopped, like an inactive one;
  // "maintenance" gives Other.
  const StateCase states[] = {
      {"active", ServiceState::Running},          {"reloading", ServiceState::Running},
      {"activating", ServiceState::StartPending}, {"deactivating", ServiceState::StopPending},
      {"inactive", ServiceState::Stopped},        {"failed", ServiceState::Stopped},
      {"maintenance", ServiceState::Other},
  };
  for (const auto& c : states) EXPECT_EQ(StateFromActiveState(c.word), c.state) << c.word;

  struct StartCase {
    const char* word;
    StartType type;
  };
  // A disabled unit can still be started by hand, hence Demand, while systemd refuses to start a
  // masked one, hence Disabled.
  const StartCase types[] = {
      {"enabled", StartType::Automatic}, {"disabled", StartType::Demand},  {"static", StartType::Demand},
      {"masked", StartType::Disabled},   {"not-found", StartType::Demand},
  };
  for (const auto& c : types) EXPECT_EQ(StartTypeFromEnabled(c.word), c.type) << c.word;
}

}  // namespace
}  // namespace velmarin::platform::systemd
