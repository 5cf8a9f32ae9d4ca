// The panel's first page: it takes the window's secret from the address, sends it with
// every API call, and shows the onboarding step the server decides.
"use strict";

const chave = (() => {
  const m = /^#k=([A-Za-z0-9_-]+)$/.exec(location.hash);
  if (m) {
    // Kept for a reload of this window only, and taken out of the address bar.
    sessionStorage.setItem("k", m[1]);
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("k") || "";
})();

async function api(method, path, body) {
  const init = { method, headers: { "X-Velmarin-Chave": chave } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  return res.json();
}

const $ = (id) => document.getElementById(id);

function mostrar(t) {
  for (const nome of ["token", "aceite", "config"]) $("tela-" + nome).hidden = t.tela !== nome;
  $("erro").hidden = !t.erro;
  $("erro").textContent = t.erro || "";
  if (t.empresa) {
    $("empresa-nome").textContent = t.empresa.nome;
    $("empresa-cnpj").textContent = t.empresa.cnpj_formatado || t.empresa.cnpj;
  }
  if (t.tela === "config") {
    const pasta = t.config && t.config.instalacao ? t.config.instalacao.pasta_destino : "";
    if (pasta && !$("pasta").value) $("pasta").value = pasta;
    const locais = t.locais || [];
    const corpo = $("rotinas");
    corpo.replaceChildren();
    for (const r of locais) {
      const tr = document.createElement("tr");
      for (const v of [r.nome, r.tipo, r.horario, r.ativo ? "sim" : "não"]) {
        const td = document.createElement("td");
        td.textContent = v;
        tr.append(td);
      }
      corpo.append(tr);
    }
    $("rotinas-json").value = JSON.stringify(locais, null, 2);
  }
}

async function carregar() {
  mostrar(await api("GET", "/api/session"));
}

$("form-token").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  mostrar(await api("POST", "/api/token", { token: $("token").value }));
});

$("aceitar").addEventListener("click", async () => mostrar(await api("POST", "/api/aceitar", {})));

$("form-config").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  let rotinas;
  try {
    rotinas = JSON.parse($("rotinas-json").value || "[]");
  } catch {
    mostrar({ tela: "config", erro: "Configuração inválida." });
    return;
  }
  mostrar(await api("POST", "/api/configuracao", { pasta_destino: $("pasta").value, rotinas }));
});

const fechar = () => api("POST", "/api/close");
$("fechar").addEventListener("click", fechar);
document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape") fechar();
});
document.addEventListener("contextmenu", (ev) => ev.preventDefault());

api("GET", "/api/versao").then((v) => {
  $("versao").textContent = v.texto;
});
carregar();
