// One opening of the panel: store, session, server and window, in that order, and
// undone in the reverse order once the window has closed.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "api/addr.h"
#include "base/http_client.h"
#include "cloud/client.h"
#include "panel/panel.h"
#include "panel/session.h"
#include "panel_web.h"
#include "store/db.h"
#include "versao/versao.h"

namespace velmarin::panel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFalhaJanela = "falha ao iniciar WebView2. Instale o Microsoft Edge WebView2 Runtime";
constexpr int kTentativasAviso = 5;
constexpr auto kLimiteAviso = 2s;
constexpr auto kPausaAviso = 1s;

const platform::WindowSettings kJanela{
    .title = "Velmarin Backup", .width = 900, .height = 640, .minWidth = 780, .minHeight = 560};

// Holds the window's close operation once the window exists. A close asked for before
// then (the process told to end while the window was still starting) is kept and
// carried out as soon as the window is there.
class CloseCell {
 public:
  void set(platform::CloseWindow close) {
    bool pedido = false;
    {
      std::lock_guard lock(mu_);
      close_ = std::move(close);
      pedido = pedido_;
    }
    if (pedido) close_();
  }
  void close() {
    platform::CloseWindow close;
    {
      std::lock_guard lock(mu_);
      pedido_ = true;
      close = close_;
    }
    if (close) close();
  }

 private:
  std::mutex mu_;
  platform::CloseWindow close_;
  bool pedido_ = false;
};

// No window can be shown: the address goes to standard output, for a browser of the
// user's choice (also through an SSH tunnel), and the panel serves until closed.
base::Result<> semJanela(const std::string& url, const std::function<void(platform::CloseWindow)>& ready) {
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    bool fechado = false;
  };
  auto estado = std::make_shared<Estado>();
  const std::string linha = "Painel: " + url + "\n";
  std::fwrite(linha.data(), 1, linha.size(), stdout);
  std::fflush(stdout);
  ready([estado] {
    {
      std::lock_guard lock(estado->mu);
      estado->fechado = true;
    }
    estado->cv.notify_all();
  });
  std::unique_lock lock(estado->mu);
  estado->cv.wait(lock, [&] { return estado->fechado; });
  return {};
}

}  // namespace

const http::FileTree& PaginaEmbutida() { return panel_web(); }

base::Result<> Open(const std::string& url, const std::function<void(platform::CloseWindow)>& ready) {
  if (!platform::GraphicalSession()) return semJanela(url, ready);
  if (base::Result<> aberta = platform::OpenAppWindow(url, kJanela, ready); !aberta) {
    return base::fail(base::wrapAs(kFalhaJanela, aberta.error()));
  }
  return {};
}

std::jthread AvisarRevisao() {
  return std::jthread([](std::stop_token parar) {
    const base::Context ctx = base::Context::Background().withCancel();
    const std::stop_callback cortar(parar, [&ctx] { ctx.cancel(); });
    const base::HttpClient client;
    base::HttpRequest pedido;
    pedido.method = "POST";
    pedido.url = "http://" + api::StatusAddr() + "/api/revisar";
    for (int i = 0; i < kTentativasAviso && !ctx.done(); ++i) {
      base::Result<base::HttpResponse> r = client.send(ctx.withTimeout(kLimiteAviso), pedido);
      if (r && r->status < 300) return;
      if (ctx.wait_for(kPausaAviso)) return;
    }
  });
}

void Manuais::Guardar(std::shared_ptr<job::Hub> hub) {
  std::vector<std::shared_ptr<job::Hub>> terminados;  // let go of outside the lock
  std::lock_guard lock(mu_);
  hubs_.push_back(std::move(hub));
  const auto fim = std::ranges::partition(hubs_, [](const auto& h) { return h->Rodando(); });
  terminados.assign(std::make_move_iterator(fim.begin()), std::make_move_iterator(fim.end()));
  hubs_.erase(fim.begin(), fim.end());
}

base::Result<> Run(const base::Context& ctx, Manuais& manuais) {
  VB_TRY_ASSIGN(const std::filesystem::path caminho, store::DefaultPath());
  VB_TRY_ASSIGN(store::DB aberto, store::Open(caminho));
  auto db = std::make_shared<store::DB>(std::move(aberto));
  const cloud::Client client = cloud::New(cloud::PortalURL(), versao::Completa());
  // Before the session and the server: a request still running as they stop may call it.
  CloseCell cell;
  const std::shared_ptr<job::Hub> hub = manuais.NovoHub();
  const std::unique_ptr<Session> session = NewSession(
      client, db,
      [](std::string_view linha) { std::fprintf(stderr, "%.*s\n", static_cast<int>(linha.size()), linha.data()); },
      hub);
  VB_TRY_ASSIGN(const std::unique_ptr<Servidor> servidor, ServeUI(PaginaEmbutida(), *session));

  session->SetClose([&cell] { cell.close(); });
  // The end of the process (ctx) closes the window too.
  const base::Context fim = ctx.withCancel();
  std::jthread vigia([&] {
    while (!fim.wait_for(24h)) {
    }
    if (ctx.done()) cell.close();
  });
  const std::jthread aviso = AvisarRevisao();

  base::Result<> aberta =
      Open(EnderecoJanela(*servidor), [&cell](platform::CloseWindow close) { cell.set(std::move(close)); });
  fim.cancel();
  session->Encerrar();
  servidor->Stop();
  manuais.Guardar(hub);
  return aberta;
}

}  // namespace velmarin::panel
