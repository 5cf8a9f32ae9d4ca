// The icon as a StatusNotifierItem (libayatana-appindicator) on the session bus, with its
// balloons through the notification service (libnotify). GTK lives on the icon's thread:
// changes from other threads are queued to its main loop. The title carries the tooltip,
// which hosts show on hover; the item's menu holds the status and version lines.

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/bandeja.h"
#include "platform/window.h"

namespace velmarin::platform {
namespace {

constexpr const char* kTitulo = "Velmarin Backup";

// The status line of the menu: the tooltip in one line.
std::string umaLinha(const std::string& texto) {
  std::string out;
  for (char c : texto) out += c == '\n' ? std::string(" · ") : std::string(1, c);
  return out;
}

// Without a display or a session bus there is nothing to show: the icon waits for the end.
class SemIcone : public Bandeja {
 public:
  void alterar(const Alteracao&) override {}
  void loop(const base::Context& fim) override {
    while (!fim.wait_for(std::chrono::hours(24))) {
    }
  }
};

class Indicador : public Bandeja {
 public:
  explicit Indicador(Opcoes opcoes) : op_(std::move(opcoes)) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    indicador_ =
        app_indicator_new("velmarin-backup", op_.figura.arquivo.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    GtkWidget* abrir =
        item("Abrir", G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Indicador*>(self)->op_.abrir(); }));
    separador();
    status_ = item(umaLinha(op_.dica).c_str(), nullptr);
    item(op_.versao.c_str(), nullptr);
    separador();
    item("Sair",
         G_CALLBACK(+[](GtkMenuItem*, gpointer self) { g_main_loop_quit(static_cast<Indicador*>(self)->loop_); }));
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicador_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicador_, abrir);
    app_indicator_set_title(indicador_, op_.dica.c_str());
    app_indicator_set_status(indicador_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~Indicador() override {
    // Changes queued after the loop ended are applied (and their memory freed) first.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(indicador_);  // the menu goes with it
    g_main_loop_unref(loop_);
  }

  Indicador(const Indicador&) = delete;
  Indicador& operator=(const Indicador&) = delete;

  void alterar(const Alteracao& a) override {
    auto* pendente = new Pendente{this, a.dica, a.figura ? std::optional(a.figura->arquivo) : std::nullopt, a.balao};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          static_cast<Pendente*>(p)->aplicar();
          return G_SOURCE_REMOVE;
        },
        pendente, +[](gpointer p) { delete static_cast<Pendente*>(p); });
  }

  void loop(const base::Context& fim) override {
    const base::Context aberto = fim.withCancel();
    // The end of `fim` stops the loop from outside; once the loop has ended the watcher
    // only queues a harmless second stop.
    std::jthread vigia([this, aberto] {
      while (!aberto.wait_for(std::chrono::hours(24))) {
      }
      g_idle_add(
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    });
    g_main_loop_run(loop_);
    aberto.cancel();
  }

 private:
  struct Pendente {
    Indicador* dono;
    std::optional<std::string> dica;
    std::optional<std::filesystem::path> figura;
    std::optional<Balao> balao;

    void aplicar() const {
      if (dica) {
        app_indicator_set_title(dono->indicador_, dica->c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(dono->status_), umaLinha(*dica).c_str());
      }
      if (figura) app_indicator_set_icon_full(dono->indicador_, figura->c_str(), kTitulo);
      if (balao) mostrarBalao(*balao);
    }
  };

  static void mostrarBalao(const Balao& b) {
    NotifyNotification* n = notify_notification_new(
        b.titulo.c_str(), b.texto.c_str(), b.simbolo == SimboloBalao::Erro ? "dialog-error" : "dialog-information");
    GError* erro = nullptr;
    // A notification service that does not answer only costs this balloon.
    if (!notify_notification_show(n, &erro)) g_clear_error(&erro);
    g_object_unref(n);
  }

  GtkWidget* item(const char* texto, GCallback ativar) {
    GtkWidget* w = gtk_menu_item_new_with_label(texto);
    if (ativar != nullptr) {
      g_signal_connect(w, "activate", ativar, this);
    } else {
      gtk_widget_set_sensitive(w, FALSE);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    return w;
  }

  void separador() { gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new()); }

  Opcoes op_;
  GMainLoop* loop_ = nullptr;
  AppIndicator* indicador_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_ = nullptr;
};

bool barramentoDeSessao() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

}  // namespace

base::Result<std::unique_ptr<Bandeja>> MostrarBandeja(Bandeja::Opcoes opcoes) {
  if (!GraphicalSession() || !barramentoDeSessao() || !gtk_init_check(nullptr, nullptr)) {
    return std::make_unique<SemIcone>();
  }
  if (!notify_is_initted()) notify_init(kTitulo);
  return std::make_unique<Indicador>(std::move(opcoes));
}

void MostrarErro(std::string_view texto) {
  std::fwrite(texto.data(), 1, texto.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace velmarin::platform
