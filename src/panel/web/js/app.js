// The panel page: it leads the user through the token, the company's acceptance and the
// routines, follows runs in the log and lists the files in the cloud. The server decides
// which step is shown; every screen is built here from its JSON answers.
"use strict";

// The first letters of every company token the portal hands out.
const PREFIXO_TOKEN = "@VELMARIN_TOKEN_PREFIX@";

// The window's secret travels in the address's fragment; it is kept for a reload of this
// window only and taken out of the address bar at once.
const chave = (() => {
  const m = /^#k=([A-Za-z0-9_-]+)$/.exec(location.hash);
  if (m) {
    sessionStorage.setItem("k", m[1]);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem("k") || "";
})();

// One call of the panel API. The answer is read as JSON whatever its status, so the
// refusals that carry a screen are drawn like any other; no answer rejects.
async function api(method, path, body) {
  const init = { method, headers: { "X-Velmarin-Chave": chave } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  return res.json();
}
const get = (path) => api("GET", path);
const post = (path, body) => api("POST", path, body);

// ---- DOM helpers -------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

// An element with attributes ("class", "text" and properties such as "type") and children.
function el(tag, attrs = {}, ...filhos) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("aria-") || k.startsWith("data-") || k === "role" || k === "for") e.setAttribute(k, v);
    else e[k] = v;
  }
  e.append(...filhos.filter((f) => f !== null && f !== undefined && f !== false));
  return e;
}

let proximoId = 0;
const novoId = (base) => `${base}-${++proximoId}`;

function botao(texto, classe, aoClicar) {
  const b = el("button", { type: "button", class: `botao ${classe || ""}`.trim(), text: texto });
  if (aoClicar) b.addEventListener("click", aoClicar);
  return b;
}

// A labelled field: the label above, the control (with its attached parts) below.
function campo(rotulo, controle, { largo = false, anexos = [], classe = "" } = {}) {
  if (!controle.id) controle.id = novoId("campo");
  const linha = anexos.length ? el("div", { class: "controle-grupo" }, controle, ...anexos) : controle;
  return el(
    "div",
    { class: `campo ${largo ? "largo" : ""} ${classe}`.trim() },
    el("label", { for: controle.id, class: "rotulo", text: rotulo }),
    linha,
  );
}

function caixaErro(texto) {
  return el("div", { class: "msg-erro", role: "alert", text: texto });
}

function vazio(texto) {
  return el("div", { class: "vazio", text: texto });
}

function secao(titulo, dica, ...acoes) {
  return el(
    "div",
    { class: "secao-cabeca" },
    el("div", {}, el("h3", { text: titulo }), dica ? el("p", { class: "dica", text: dica }) : null),
    acoes.length ? el("div", { class: "secao-acoes" }, ...acoes) : null,
  );
}

function subtitulo(texto) {
  $("subtitulo").textContent = texto;
}

// ---- Formatting --------------------------------------------------------------------

function tamanho(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

const doisDigitos = { hour: "2-digit", minute: "2-digit" };

function dataHora(texto) {
  if (!texto) return "—";
  const d = new Date(texto);
  if (Number.isNaN(d.getTime())) return texto;
  return `${d.toLocaleDateString("pt-BR")} ${d.toLocaleTimeString("pt-BR", doisDigitos)}`;
}

// ---- Labels ------------------------------------------------------------------------

const STATUS_EXECUCAO = {
  ok: ["verde", "Concluído"],
  falhou: ["vermelho", "Falhou"],
  cancelada: ["ambar", "Cancelada"],
  em_andamento: ["cinza", "Em execução"],
};
const ORIGENS = { manual: "Manual", agendada: "Agendada" };
const STATUS_ARQUIVO = { enviado: ["verde", "Enviado"], falhou: ["vermelho", "Falhou"], excluido: ["cinza", "Excluído"] };

function chip(cor, texto) {
  return el("span", { class: `chip ${cor}`, text: texto });
}

function chipExecucao(status) {
  const [cor, texto] = STATUS_EXECUCAO[status] || ["cinza", status || ""];
  return chip(cor, texto);
}

const rotuloExecucao = (status) => (STATUS_EXECUCAO[status] || ["", status])[1];

// ---- Dialogs -----------------------------------------------------------------------

let respostaDialogo = null; // resolves the open dialog; null while none is open
let focoAntesDoDialogo = null;

// Shows the modal dialog. "info" has only OK; "confirmar" and "perigo" ask Não / Sim
// ("perigo" with a red Sim). Resolves true for yes or OK, false for no.
function dialogo(titulo, texto, tipo = "info") {
  if (respostaDialogo) respostaDialogo(false);
  $("dialogo-titulo").textContent = titulo;
  $("dialogo-texto").textContent = texto;
  const info = tipo === "info";
  $("dialogo-nao").hidden = info;
  $("dialogo-sim").hidden = info;
  $("dialogo-ok").hidden = !info;
  $("dialogo-sim").classList.toggle("perigo", tipo === "perigo");
  $("dialogo-sim").classList.toggle("primario", tipo !== "perigo");
  focoAntesDoDialogo = document.activeElement;
  $("dialogo").hidden = false;
  (info ? $("dialogo-ok") : $("dialogo-nao")).focus();
  return new Promise((resolve) => {
    respostaDialogo = (sim) => {
      respostaDialogo = null;
      $("dialogo").hidden = true;
      if (focoAntesDoDialogo && focoAntesDoDialogo.isConnected) focoAntesDoDialogo.focus();
      resolve(sim);
    };
  });
}

const dialogoAberto = () => respostaDialogo !== null;

$("dialogo-sim").addEventListener("click", () => respostaDialogo && respostaDialogo(true));
$("dialogo-ok").addEventListener("click", () => respostaDialogo && respostaDialogo(true));
$("dialogo-nao").addEventListener("click", () => respostaDialogo && respostaDialogo(false));
$("dialogo").addEventListener("click", (ev) => {
  if (ev.target === $("dialogo") && respostaDialogo) respostaDialogo(false);
});

// ---- Keyboard and closing ----------------------------------------------------------

const fechar = () => {
  post("/api/close").catch(() => {});
};
$("fechar").addEventListener("click", fechar);

document.addEventListener("keydown", (ev) => {
  if (dialogoAberto()) {
    if (ev.key === "Enter" || ev.key === "Escape") {
      ev.preventDefault();
      respostaDialogo(ev.key === "Enter");
    } else if (ev.key === "Tab") {
      // The focus stays on the dialog's buttons while it is open.
      const botoes = [...document.querySelectorAll(".dialogo-acoes button:not([hidden])")];
      const i = botoes.indexOf(document.activeElement);
      const proximo = botoes[(i + (ev.shiftKey ? botoes.length - 1 : 1)) % botoes.length];
      ev.preventDefault();
      proximo.focus();
    }
    return;
  }
  if (ev.key === "Escape") {
    ev.preventDefault();
    fechar();
  }
});
document.addEventListener("contextmenu", (ev) => ev.preventDefault());

// ---- Screens -----------------------------------------------------------------------

const PASSOS = ["token", "aceite", "config"];

function marcarPassos(tela) {
  const atual = PASSOS.indexOf(tela);
  for (const li of document.querySelectorAll(".passo")) {
    const i = PASSOS.indexOf(li.dataset.passo);
    li.classList.toggle("atual", i === atual);
    li.classList.toggle("feito", i < atual);
    if (i === atual) li.setAttribute("aria-current", "step");
    else li.removeAttribute("aria-current");
  }
}

// Draws a screen record as the server sent it.
function desenhar(t) {
  const tela = t.tela || "token";
  marcarPassos(tela);
  $("tela").replaceChildren();
  $("tela").scrollTop = 0;
  if (tela === "aceite") telaAceite(t);
  else if (tela === "config") telaConfig(t);
  else telaToken(t);
}

function telaToken(t) {
  subtitulo("Informe o token");
  const entrada = el("input", {
    type: "text",
    class: "controle",
    autocomplete: "off",
    spellcheck: false,
    autocapitalize: "off",
    placeholder: `${PREFIXO_TOKEN}…`,
  });
  const continuar = botao("Continuar", "primario");
  const enviar = async () => {
    const token = entrada.value.trim();
    if (!token) return;
    continuar.disabled = true;
    try {
      desenhar(await post("/api/token", { token }));
    } catch {
      continuar.disabled = false;
    }
  };
  continuar.addEventListener("click", enviar);
  entrada.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      enviar();
    }
  });
  $("tela").append(
    el(
      "section",
      { class: "tela estreita" },
      el("h2", { text: "Token da empresa" }),
      el(
        "p",
        { class: "lead" },
        "Cole o token ",
        el("code", { text: PREFIXO_TOKEN }),
        " gerado no cadastro do cliente. Nada é gravado antes de você aceitar a empresa.",
      ),
      t.erro ? caixaErro(t.erro) : null,
      campo("Token", entrada, { anexos: [continuar] }),
    ),
  );
  entrada.focus();
}

function telaAceite(t) {
  subtitulo("Confirme a empresa");
  const empresa = t.empresa || {};
  const cnpj = empresa.cnpj_formatado || empresa.cnpj;
  const aceitar = botao("Aceitar", "primario", async () => {
    aceitar.disabled = true;
    try {
      desenhar(await post("/api/aceitar", {}));
    } catch {
      aceitar.disabled = false;
    }
  });
  $("tela").append(
    el(
      "section",
      { class: "tela estreita" },
      el("h2", { text: "Aceitar empresa" }),
      el("p", {
        class: "lead",
        text: "Confira se este computador pertence à empresa abaixo. Ao aceitar, o token passa a ser guardado nesta máquina.",
      }),
      t.erro ? caixaErro(t.erro) : null,
      el(
        "div",
        { class: "empresa" },
        el("strong", { class: "empresa-nome", text: empresa.nome || "" }),
        cnpj ? el("span", { class: "empresa-cnpj", text: `CNPJ ${cnpj}` }) : null,
      ),
      el(
        "div",
        { class: "acoes" },
        aceitar,
        botao("Usar outro token", "", () => desenhar({ tela: "token" })),
      ),
    ),
  );
  aceitar.focus();
}

// ---- Configuration step ------------------------------------------------------------

// What this page keeps between drawings (lost with the page).
const pagina = {
  ferramentas: null, // {gbak, pg_dump} once asked for
  cartoes: [], // the routine cards on screen, in screen order
  vigia: 0, // background-watch timer
  seguindo: 0, // run-follow timer
  logRun: { id: "", chave: "", status: "" },
  ultimoVisto: "",
  historicoVisto: "",
  // What a refused save answers without (it carries only the routines and the message):
  // the configuration and files drawn before it, and what the user typed.
  config: null,
  arquivos: [],
  naoSalvo: null, // {pasta, senhas: chave → {senha, guardada}} while a refused save is drawn
};

function telaConfig(t) {
  subtitulo("Pasta e rotinas");
  const cfg = t.config || {};
  pagina.cartoes = [];
  pagina.config = t.config || null;
  pagina.arquivos = t.arquivos || [];

  const abaRotinas = el("button", { type: "button", class: "aba", role: "tab", id: "aba-rotinas", text: "Rotinas" });
  const abaLog = el("button", { type: "button", class: "aba", role: "tab", id: "aba-log", text: "Log" });
  const painelRotinas = el("div", { class: "painel", role: "tabpanel", id: "painel-rotinas", "aria-labelledby": "aba-rotinas" });
  const painelLog = el("div", { class: "painel", role: "tabpanel", id: "painel-log", "aria-labelledby": "aba-log" });
  abaRotinas.addEventListener("click", () => mostrarAba("rotinas"));
  abaLog.addEventListener("click", () => {
    mostrarAba("log");
    carregarHistorico(pagina.logRun.id).catch(() => {});
  });

  if (cfg.cliente) painelRotinas.append(barraContexto(cfg));

  // Destination folder
  const pasta = el("input", {
    type: "text",
    id: "pasta",
    class: "controle",
    spellcheck: false,
    value: pagina.naoSalvo ? pagina.naoSalvo.pasta : (cfg.instalacao && cfg.instalacao.pasta_destino) || "",
    placeholder: "Escolha a pasta onde os arquivos serão gerados",
  });
  const procurarPasta = botao("Procurar…", "anexo", async () => {
    const r = await post("/api/folder", { path: pasta.value });
    if (r.path) pasta.value = r.path;
  });
  painelRotinas.append(
    el(
      "section",
      { class: "secao" },
      secao("Pasta do backup", "Onde os arquivos são gerados nesta máquina"),
      campo("Caminho", pasta, { anexos: [procurarPasta] }),
    ),
  );

  // Routines
  const lista = el("div", { class: "rotinas", id: "rotinas" });
  const novo = (tipo) => {
    const c = cartaoRotina(rotinaNova(tipo), lista);
    c.elemento.scrollIntoView({ block: "nearest" });
    c.nome.focus();
    c.nome.select();
  };
  painelRotinas.append(
    el(
      "section",
      { class: "secao" },
      secao(
        "Rotinas",
        "Quantas precisar. O painel lista cada uma pelo nome.",
        botao("Novo banco", "pequeno", () => novo("banco_dados")),
        botao("Novo zip", "pequeno", () => novo("zip_arquivos")),
      ),
      lista,
    ),
  );
  const rotinas = t.locais && t.locais.length ? t.locais : rotinasDoPortal(cfg.rotinas);
  for (const r of rotinas) cartaoRotina(r, lista);
  atualizarVazio(lista);

  // Tools found on this machine, asked for once per page.
  if (!pagina.ferramentas) {
    get("/api/ferramentas")
      .then((f) => {
        pagina.ferramentas = { gbak: f.gbak || "", pg_dump: f.pg_dump || "" };
        for (const c of pagina.cartoes) c.preencherFerramentas();
      })
      .catch(() => {});
  }

  // Save
  const status = el("span", { class: "status", id: "status-salvar", role: "status" });
  if (t.salvoEm) status.textContent = `Salvo às ${t.salvoEm.toLocaleTimeString("pt-BR", doisDigitos)}.`;
  const salvar = botao("Salvar configuração", "primario", () => salvarConfiguracao(salvar, status, pasta));
  salvar.id = "salvar";
  painelRotinas.append(el("div", { class: "acoes salvar" }, salvar, status));
  const erro = t.erro ? caixaErro(t.erro) : null;
  if (erro) painelRotinas.append(erro);

  // Cloud files
  const nuvem = el("section", { class: "secao", id: "nuvem" });
  painelRotinas.append(nuvem);
  desenharArquivos(nuvem, t.arquivos || []);

  painelLog.append(...montarLog());
  const abas = el("div", { class: "abas", role: "tablist", "aria-label": "Seções" }, abaRotinas, abaLog);
  // The arrow keys move between the tabs; Tab goes from the selected one into its pane.
  abas.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowLeft" && ev.key !== "ArrowRight") return;
    ev.preventDefault();
    const outra = document.activeElement === abaLog ? abaRotinas : abaLog;
    outra.click();
    outra.focus();
  });
  $("tela").append(
    abas,
    painelRotinas,
    painelLog,
  );
  mostrarAba("rotinas");
  iniciarVigia();
}

// The client, its tax number and the storage in use, above the configuration.
function barraContexto(cfg) {
  const uso = (cfg.info_armazenamento && cfg.info_armazenamento.bytes_usados) || 0;
  return el(
    "div",
    { class: "contexto" },
    el(
      "div",
      { class: "contexto-empresa" },
      el("strong", { text: cfg.cliente.nome || "" }),
      el("span", { text: cfg.cliente.cnpj_formatado ? `CNPJ ${cfg.cliente.cnpj_formatado}` : "" }),
    ),
    el("span", { class: "contexto-uso", id: "uso", text: `${tamanho(uso)} em uso` }),
  );
}

// A routine made by "Novo banco" or "Novo zip", numbered after the cards of its type.
function rotinaNova(tipo) {
  const banco = tipo === "banco_dados";
  const mesmos = pagina.cartoes.filter((c) => c.tipo === tipo).length + 1;
  const base = banco ? "Backup de banco de dados" : "Zip de arquivos";
  return {
    chave: crypto.randomUUID().toLowerCase(),
    tipo,
    nome: mesmos > 1 ? `${base} ${mesmos}` : base,
    horario: banco ? "02:00" : "03:00",
    quantidade_arquivos: 7,
    retencao_dias: 30,
    ativo: true,
    motor: banco ? "firebird" : "",
    config: banco
      ? { servidor: "localhost", porta: 3050, usuario: "SYSDBA", gbak: (pagina.ferramentas && pagina.ferramentas.gbak) || "" }
      : {},
    senha_definida: false,
  };
}

// The portal's routines as cards, for a machine that has saved none yet.
function rotinasDoPortal(remotas) {
  return (remotas || [])
    .filter((r) => r.chave && r.ativo !== false)
    .map((r) => ({
      ...r,
      ativo: true,
      motor: r.tipo === "banco_dados" ? "firebird" : "",
      config: {},
      senha_definida: false,
    }));
}

function atualizarVazio(lista) {
  const aviso = lista.querySelector(":scope > .vazio");
  if (pagina.cartoes.length === 0 && !aviso) lista.append(vazio("Nenhuma rotina ainda. Use Novo banco ou Novo zip."));
  if (pagina.cartoes.length > 0 && aviso) aviso.remove();
}

function mostrarAba(qual) {
  for (const nome of ["rotinas", "log"]) {
    const aba = $(`aba-${nome}`);
    if (!aba) return;
    const ativa = nome === qual;
    aba.setAttribute("aria-selected", String(ativa));
    aba.tabIndex = ativa ? 0 : -1;
    $(`painel-${nome}`).hidden = !ativa;
  }
}

// ---- Routine cards -----------------------------------------------------------------

const PRESETS = {
  banco_dados: { horario: "02:00", descricao: "Cópia do banco. Pode haver várias, cada uma com o seu horário." },
  zip_arquivos: { horario: "03:00", descricao: "Arquivos e pastas escolhidos, compactados num zip." },
};

function selo(tipo, motor) {
  if (tipo === "zip_arquivos") return "ZIP";
  return motor === "postgres" ? "PG" : "FB";
}

function entradaNumero(valor, min, max) {
  return el("input", { type: "number", class: "controle", min, max, step: 1, required: true, value: String(valor) });
}

function entradaTexto(valor, placeholder) {
  return el("input", { type: "text", class: "controle", spellcheck: false, value: valor || "", placeholder });
}

// One routine's card, appended to `lista`. Returns what the save and the tools need.
function cartaoRotina(r, lista) {
  const preset = PRESETS[r.tipo] || { horario: "03:00", descricao: "" };
  const cfg = r.config && typeof r.config === "object" ? r.config : {};
  const ehZip = r.tipo === "zip_arquivos";

  const badge = el("span", { class: "selo", text: selo(r.tipo, r.motor), "aria-hidden": "true" });
  const nome = el("input", {
    type: "text",
    class: "nome-rotina",
    value: r.nome || "",
    placeholder: "Nome da rotina",
    spellcheck: false,
    "aria-label": "Nome da rotina",
  });
  const ativa = el("input", { type: "checkbox", class: "interruptor-caixa", checked: r.ativo !== false, id: novoId("ativa") });
  const corpo = el("div", { class: "cartao-corpo" });
  const aplicarAtiva = () => {
    corpo.inert = !ativa.checked;
    elemento.classList.toggle("inativa", !ativa.checked);
  };
  ativa.addEventListener("change", aplicarAtiva);

  const elemento = el(
    "article",
    { class: "rotina" },
    el(
      "div",
      { class: "rotina-cabeca" },
      badge,
      el(
        "div",
        { class: "rotina-titulo" },
        nome,
        preset.descricao ? el("span", { class: "dica", text: preset.descricao }) : null,
      ),
      el(
        "label",
        { class: "interruptor", for: ativa.id },
        ativa,
        el("span", { class: "trilho", "aria-hidden": "true" }),
        el("span", { text: "Ativa" }),
      ),
      botao("Executar", "pequeno primario", () => executar(r.chave)),
      botao("Remover", "pequeno", async () => {
        const sim = await dialogo(
          "Remover rotina",
          "O catálogo dela no painel permanece. Ela só deixa de ser enviada.",
          "perigo",
        );
        if (!sim) return;
        elemento.remove();
        pagina.cartoes = pagina.cartoes.filter((c) => c !== cartao);
        atualizarVazio(lista);
      }),
    ),
    corpo,
  );

  // Schedule and limits
  // The time of day as the store keeps it, HH:MM on a 24-hour clock whatever the
  // browser's locale; "7:30" or "0730" typed are written out in full.
  const horario = el("input", {
    type: "text",
    class: "controle horario",
    required: true,
    pattern: "([01][0-9]|2[0-3]):[0-5][0-9]",
    maxLength: 5,
    inputMode: "numeric",
    placeholder: "HH:MM",
    autocomplete: "off",
    value: (r.horario || preset.horario).slice(0, 5),
  });
  horario.addEventListener("change", () => {
    const m = /^(\d{1,2}):?(\d{2})$/.exec(horario.value.trim());
    if (m) horario.value = `${m[1].padStart(2, "0")}:${m[2]}`;
  });
  const quantidade = entradaNumero(r.quantidade_arquivos ?? 7, 1, 365);
  const retencao = entradaNumero(r.retencao_dias ?? 30, 1, 3650);
  const resumo = el("p", { class: "resumo" });
  const redesenharResumo = () => {
    const q = Number(quantidade.value) || 0;
    const d = Number(retencao.value) || 0;
    resumo.replaceChildren(
      "Guarda os ",
      el("strong", { text: `${q}${q === 1 ? " arquivo" : " arquivos"}` }),
      " mais recentes e descarta o que passar de ",
      el("strong", { text: `${d}${d === 1 ? " dia" : " dias"}` }),
      ". Vale o limite que vencer primeiro.",
    );
  };
  quantidade.addEventListener("input", redesenharResumo);
  retencao.addEventListener("input", redesenharResumo);
  redesenharResumo();
  const sufixo = (texto) => el("span", { class: "sufixo", text: texto });
  corpo.append(
    el(
      "div",
      { class: "grade tres" },
      campo("Executa todo dia às", horario),
      campo("Manter os últimos", quantidade, { anexos: [sufixo("arquivos")] }),
      campo("Apagar com mais de", retencao, { anexos: [sufixo("dias")] }),
    ),
    resumo,
  );

  const detalhe = ehZip ? detalheZip(cfg) : detalheBanco(r, cfg, badge);
  corpo.append(detalhe.elemento);

  const cartao = {
    tipo: r.tipo,
    chave: r.chave,
    elemento,
    nome,
    preencherFerramentas: detalhe.preencherFerramentas,
    senhaNaoSalva: detalhe.senhaNaoSalva,
    // Every number and time input of the card, those of the hidden engine too.
    entradas: () => [...elemento.querySelectorAll("input[type=number], input.horario")],
    ler: () => ({
      chave: r.chave,
      tipo: r.tipo,
      nome: nome.value.trim(),
      horario: horario.value.slice(0, 5),
      quantidade_arquivos: Number(quantidade.value),
      retencao_dias: Number(retencao.value),
      ativo: ativa.checked,
      ...detalhe.ler(),
    }),
  };
  pagina.cartoes.push(cartao);
  lista.append(elemento);
  aplicarAtiva();
  atualizarVazio(lista);
  return cartao;
}

// A path input with a "Procurar…" button that asks the machine for a file of `kind`.
function campoArquivo(rotulo, valor, kind) {
  const entrada = entradaTexto(valor);
  const procurar = botao("Procurar…", "anexo", async () => {
    const r = await post("/api/files", { kind });
    if (r.paths && r.paths.length) entrada.value = r.paths[0];
  });
  return { entrada, campo: campo(rotulo, entrada, { largo: true, anexos: [procurar] }) };
}

function detalheBanco(r, cfg, badge) {
  const postgresSalvo = Boolean(cfg.banco || cfg.pg_dump);
  const ferramenta = (nome) => (pagina.ferramentas && pagina.ferramentas[nome]) || "";

  // Firebird's own inputs
  const fbServidor = entradaTexto(cfg.servidor || "localhost");
  const fbPorta = entradaNumero(cfg.porta || 3050, 1, 65535);
  const fbUsuario = entradaTexto(cfg.usuario || "SYSDBA");
  const fbBanco = campoArquivo("Arquivo do banco", cfg.caminho_banco, "firebird");
  const gbak = campoArquivo("gbak.exe", cfg.gbak || ferramenta("gbak"), "gbak");
  const camposFb = el(
    "div",
    { class: "grade motor" },
    campo("Servidor", fbServidor),
    campo("Porta", fbPorta),
    campo("Usuário", fbUsuario),
    fbBanco.campo,
    gbak.campo,
  );

  // Postgres's own inputs
  const pgServidor = entradaTexto(postgresSalvo ? cfg.servidor : "localhost");
  const pgPorta = entradaNumero(postgresSalvo ? cfg.porta || "" : 5432, 1, 65535);
  const pgUsuario = entradaTexto(postgresSalvo ? cfg.usuario : "postgres");
  const pgBanco = entradaTexto(cfg.banco);
  const pgDump = campoArquivo("pg_dump.exe", cfg.pg_dump || ferramenta("pg_dump"), "pgdump");
  const camposPg = el(
    "div",
    { class: "grade motor" },
    campo("Servidor", pgServidor),
    campo("Porta", pgPorta),
    campo("Usuário", pgUsuario),
    campo("Banco", pgBanco, { largo: true }),
    pgDump.campo,
  );

  // A password typed before a save that was refused is typed in again, and the label
  // says what is really stored.
  const mantida = pagina.naoSalvo && pagina.naoSalvo.senhas[r.chave];
  const guardada = mantida ? mantida.guardada : r.senha_definida;
  const senha = el("input", {
    type: "password",
    class: "controle",
    autocomplete: "new-password",
    value: mantida ? mantida.senha : "",
    placeholder: guardada ? "deixe em branco para manter" : "senha do banco",
  });
  const campoSenha = campo(guardada ? "Senha (já guardada)" : "Senha", senha, { largo: true });

  let motor = r.motor === "postgres" ? "postgres" : "firebird";
  const segFb = el("button", { type: "button", class: "segmento", text: "Firebird" });
  const segPg = el("button", { type: "button", class: "segmento", text: "Postgres" });
  const mostrarMotor = () => {
    segFb.setAttribute("aria-pressed", String(motor === "firebird"));
    segPg.setAttribute("aria-pressed", String(motor === "postgres"));
    camposFb.hidden = motor !== "firebird";
    camposPg.hidden = motor !== "postgres";
    badge.textContent = selo("banco_dados", motor);
  };
  const escolher = (novo) => {
    if (novo === motor) return;
    motor = novo;
    if (motor === "postgres") {
      if (pgPorta.value === "" || pgPorta.value === "3050") pgPorta.value = "5432";
      if (pgUsuario.value === "" || pgUsuario.value.toUpperCase() === "SYSDBA") pgUsuario.value = "postgres";
      if (pgServidor.value === "") pgServidor.value = "localhost";
      if (pgDump.entrada.value === "") pgDump.entrada.value = ferramenta("pg_dump");
    } else {
      if (fbPorta.value === "" || fbPorta.value === "5432") fbPorta.value = "3050";
      if (fbUsuario.value === "" || fbUsuario.value === "postgres") fbUsuario.value = "SYSDBA";
      if (fbServidor.value === "") fbServidor.value = "localhost";
    }
    mostrarMotor();
  };
  segFb.addEventListener("click", () => escolher("firebird"));
  segPg.addEventListener("click", () => escolher("postgres"));
  mostrarMotor();

  const elemento = el(
    "div",
    { class: "detalhe" },
    el("div", { class: "segmentos", role: "group", "aria-label": "Banco de dados" }, segFb, segPg),
    camposFb,
    camposPg,
    el("div", { class: "grade motor" }, campoSenha),
  );
  return {
    elemento,
    preencherFerramentas: () => {
      if (!gbak.entrada.value) gbak.entrada.value = ferramenta("gbak");
      if (!pgDump.entrada.value) pgDump.entrada.value = ferramenta("pg_dump");
    },
    ler: () => {
      const config =
        motor === "postgres"
          ? {
              servidor: pgServidor.value.trim(),
              porta: Number(pgPorta.value),
              banco: pgBanco.value.trim(),
              usuario: pgUsuario.value.trim(),
              pg_dump: pgDump.entrada.value.trim(),
            }
          : {
              servidor: fbServidor.value.trim(),
              porta: Number(fbPorta.value),
              caminho_banco: fbBanco.entrada.value.trim(),
              usuario: fbUsuario.value.trim(),
              gbak: gbak.entrada.value.trim(),
            };
      return { motor, config, senha: senha.value.trim() };
    },
    senhaNaoSalva: () => (senha.value.trim() ? { senha: senha.value, guardada } : null),
  };
}

function detalheZip(cfg) {
  const itens = [];
  const lista = el("ul", { class: "itens" });
  const identidade = (i) => `${i.tipo}|${i.caminho.toLowerCase()}`;
  const desenharItens = () => {
    lista.replaceChildren(
      ...itens.map((item, i) =>
        el(
          "li",
          { class: "item" },
          item.tipo === "pasta" ? chip("cinza", "Pasta") : chip("verde", "Arquivo"),
          el("span", { class: "caminho", text: item.caminho, title: item.caminho }),
          botao("Remover", "texto", () => {
            itens.splice(i, 1);
            desenharItens();
          }),
        ),
      ),
    );
    lista.hidden = itens.length === 0;
  };
  const adicionar = (tipo, caminho) => {
    if (!caminho) return false;
    const item = { tipo, caminho };
    if (itens.some((i) => identidade(i) === identidade(item))) return false;
    itens.push(item);
    return true;
  };
  for (const i of Array.isArray(cfg.itens) ? cfg.itens : []) {
    adicionar(i.tipo === "pasta" ? "pasta" : "arquivo", i.caminho || "");
  }
  desenharItens();

  // A path may also be typed (or pasted) and added as a folder or as a file.
  const digitado = entradaTexto("", "Digite o caminho de uma pasta ou de um arquivo");
  const incluirDigitado = (tipo) => {
    const caminho = digitado.value.trim();
    if (!caminho) return;
    adicionar(tipo, caminho);
    digitado.value = "";
    desenharItens();
  };
  digitado.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      incluirDigitado("pasta");
    }
  });

  const elemento = el(
    "div",
    { class: "detalhe" },
    el("p", { class: "dica", text: "Escolha os arquivos e as pastas que entram no zip." }),
    lista,
    el(
      "div",
      { class: "acoes" },
      botao("Adicionar arquivos…", "pequeno", async () => {
        const r = await post("/api/files", { kind: "arquivos" });
        for (const p of r.paths || []) adicionar("arquivo", p);
        desenharItens();
      }),
      botao("Adicionar pasta…", "pequeno", async () => {
        const r = await post("/api/folder", {});
        adicionar("pasta", r.path || "");
        desenharItens();
      }),
    ),
    campo("Incluir pelo caminho", digitado, {
      largo: true,
      anexos: [botao("Pasta", "anexo", () => incluirDigitado("pasta")), botao("Arquivo", "anexo", () => incluirDigitado("arquivo"))],
    }),
  );
  return {
    elemento,
    preencherFerramentas: () => {},
    senhaNaoSalva: () => null,
    ler: () => ({ motor: "", config: { itens: itens.map((i) => ({ tipo: i.tipo, caminho: i.caminho.trim() })) }, senha: "" }),
  };
}

async function salvarConfiguracao(salvar, status, pasta) {
  for (const e of document.querySelectorAll(".invalido")) {
    e.classList.remove("invalido");
    e.removeAttribute("aria-invalid");
  }
  const ruins = pagina.cartoes
    .flatMap((c) => c.entradas())
    .filter((e) => e.value === "" || !e.checkValidity());
  if (ruins.length) {
    for (const e of ruins) {
      e.classList.add("invalido");
      e.setAttribute("aria-invalid", "true");
    }
    status.textContent = "Revise os campos destacados.";
    const primeiro = ruins.find((e) => e.offsetParent !== null);
    if (primeiro) {
      primeiro.scrollIntoView({ block: "center" });
      primeiro.focus();
    }
    return;
  }
  salvar.disabled = true;
  status.textContent = "Salvando…";
  const digitadas = {};
  for (const c of pagina.cartoes) {
    const s = c.senhaNaoSalva();
    if (s) digitadas[c.chave] = s;
  }
  try {
    const t = await post("/api/configuracao", {
      pasta_destino: pasta.value,
      rotinas: pagina.cartoes.map((c) => c.ler()),
    });
    if (!t.erro) t.salvoEm = new Date();
    // A refused save stored nothing (or not everything): the folder and the passwords
    // typed stay on screen, beside what the step showed before.
    if (t.erro) {
      t.config = t.config || pagina.config;
      t.arquivos = t.arquivos || pagina.arquivos;
      pagina.naoSalvo = { pasta: pasta.value, senhas: digitadas };
    }
    // The step is drawn again where the user was, beside the save button and its status.
    const rolagem = $("tela").scrollTop;
    try {
      desenhar(t);
    } finally {
      pagina.naoSalvo = null;
    }
    $("tela").scrollTop = rolagem;
    const erro = $("tela").querySelector(".msg-erro");
    if (erro) erro.scrollIntoView({ block: "nearest" });
  } catch {
    salvar.disabled = false;
    status.textContent = "";
  }
}

// ---- Cloud files -------------------------------------------------------------------

function desenharArquivos(secaoNuvem, arquivos) {
  const dica = arquivos.length ? `${arquivos.length}${arquivos.length === 1 ? " arquivo" : " arquivos"}` : "";
  secaoNuvem.replaceChildren(secao("Arquivos na nuvem", dica));
  if (!arquivos.length) {
    secaoNuvem.append(vazio("Nenhum arquivo enviado ainda. A lista aparece aqui após a primeira rotina."));
    return;
  }
  const cabeca = el(
    "tr",
    {},
    el("th", { text: "Nome" }),
    el("th", { text: "Rotina" }),
    el("th", { class: "direita", text: "Tamanho" }),
    el("th", { text: "Enviado em" }),
    el("th", { text: "Status" }),
    el("th", { "aria-label": "Ações" }),
  );
  const linhas = arquivos.map((a) => {
    const [cor, texto] = STATUS_ARQUIVO[a.status] || ["cinza", a.status || ""];
    return el(
      "tr",
      {},
      el(
        "td",
        { class: "arquivo-nome" },
        el("strong", { class: "cortado", text: a.nome || "", title: a.nome || "" }),
        a.mensagem_erro ? el("small", { class: "arquivo-erro", text: a.mensagem_erro }) : null,
      ),
      el("td", {}, el("span", { class: "cortado", text: a.rotina || "", title: a.rotina || "" })),
      el("td", { class: "direita nowrap", text: tamanho(a.tamanho_bytes) }),
      el("td", { class: "nowrap", text: dataHora(a.enviado_em) }),
      el("td", {}, texto ? chip(cor, texto) : null),
      el("td", { class: "direita" }, a.baixavel ? botaoBaixar(a) : null),
    );
  });
  secaoNuvem.append(
    el(
      "div",
      { class: "tabela-caixa" },
      el("table", { class: "arquivos" }, el("thead", {}, cabeca), el("tbody", {}, ...linhas)),
    ),
  );
}

function botaoBaixar(arquivo) {
  const b = botao("Baixar", "pequeno");
  b.addEventListener("click", async () => {
    b.disabled = true;
    b.textContent = "Baixando…";
    b.title = "";
    let r;
    try {
      r = await post("/api/download", { id: arquivo.id, pasta: $("pasta") ? $("pasta").value : "" });
    } catch (e) {
      r = { erro: String(e.message || e) };
    }
    b.disabled = false;
    if (r.arquivo) {
      b.textContent = "Salvo";
      b.title = r.arquivo;
    } else {
      b.textContent = "Tentar de novo";
      b.title = r.erro || "";
    }
  });
  return b;
}

async function atualizarArquivos() {
  const r = await get("/api/painel");
  const nuvem = $("nuvem");
  if (!nuvem) return;
  pagina.arquivos = r.arquivos || [];
  desenharArquivos(nuvem, pagina.arquivos);
  if (r.bytes_usados !== undefined && $("uso")) $("uso").textContent = `${tamanho(r.bytes_usados)} em uso`;
}

// ---- Log and history ---------------------------------------------------------------

const LOG_INICIAL = "Escolha uma execução no histórico ou use Executar em uma rotina.";

function montarLog() {
  const cancelar = botao("Cancelar", "pequeno perigo", cancelarRun);
  cancelar.id = "log-cancelar";
  const denovo = botao("Executar novamente", "pequeno", () => executar(pagina.logRun.chave));
  denovo.id = "log-denovo";
  const excluir = botao("Excluir", "pequeno", excluirRun);
  excluir.id = "log-excluir";
  for (const b of [cancelar, denovo, excluir]) b.hidden = true;
  return [
    el(
      "div",
      { class: "log-cabeca" },
      el("h3", { id: "log-titulo", class: "cortado", text: "Log" }),
      el("span", { id: "log-status", class: "status", text: "Aguardando" }),
      el("div", { class: "secao-acoes" }, cancelar, denovo, excluir),
    ),
    el("pre", { id: "log-texto", class: "log", tabIndex: 0, "aria-live": "polite", text: LOG_INICIAL }),
    el(
      "section",
      { class: "secao" },
      secao("Histórico", "Manuais e agendadas, gravadas nesta máquina por 90 dias"),
      el("div", { id: "historico", class: "historico" }),
    ),
  ];
}

// Shows one run (a live view or a stored run) in the log.
function mostrarRun(run) {
  const log = $("log-texto");
  if (!log) return;
  const noFim = log.scrollHeight - log.scrollTop - log.clientHeight <= 32;
  pagina.logRun = { id: run.id || "", chave: run.chave || pagina.logRun.chave || "", status: run.status || "" };
  const linhas = run.linhas || [];
  if (linhas.length) log.textContent = linhas.map((l) => `${l.hora}  ${l.texto}`).join("\n");
  else log.textContent = run.inicio ? "Nenhuma linha gravada." : "Aguardando a primeira linha…";
  let titulo = run.nome ? `Log — ${run.nome}` : "Log";
  if (run.inicio) titulo += ` · ${dataHora(run.inicio)}`;
  $("log-titulo").textContent = titulo;
  $("log-titulo").title = titulo;
  $("log-status").textContent = run.status ? rotuloExecucao(run.status) : "Aguardando";
  const rodando = run.status === "em_andamento";
  $("log-cancelar").hidden = !rodando;
  $("log-denovo").hidden = rodando || !pagina.logRun.chave;
  $("log-excluir").hidden = rodando;
  if (noFim) log.scrollTop = log.scrollHeight;
}

function limparLog() {
  pararSeguir();
  pagina.logRun = { id: "", chave: "", status: "" };
  $("log-texto").textContent = LOG_INICIAL;
  $("log-titulo").textContent = "Log";
  $("log-status").textContent = "Aguardando";
  for (const id of ["log-cancelar", "log-denovo", "log-excluir"]) $(id).hidden = true;
}

function pararSeguir() {
  clearInterval(pagina.seguindo);
  pagina.seguindo = 0;
}

const caminhoRun = (id) => `/api/execucoes/${encodeURIComponent(id)}`;

// Reads the run every 1.5 s until it is no longer running.
function seguir(id) {
  pararSeguir();
  let lendo = false;
  const timer = setInterval(async () => {
    if (lendo) return;
    lendo = true;
    try {
      const run = await get(caminhoRun(id));
      if (pagina.seguindo !== timer || run.erro) return;
      mostrarRun(run);
      if (run.status !== "em_andamento") {
        pararSeguir();
        pagina.ultimoVisto = run.id;
        carregarHistorico(run.id).catch(() => {});
        atualizarArquivos().catch(() => {});
      }
    } catch {
      // no answer this time: the next tick tries again
    } finally {
      lendo = false;
    }
  }, 1500);
  pagina.seguindo = timer;
}

async function executar(chaveRotina) {
  const r = await post("/api/executar", { chave: chaveRotina });
  if (r.erro) {
    await dialogo("Não foi possível executar", r.erro);
    return;
  }
  mostrarAba("log");
  pagina.ultimoVisto = r.id;
  mostrarRun({ ...r, chave: chaveRotina });
  pagina.logRun.chave = chaveRotina;
  seguir(r.id);
  setTimeout(() => carregarHistorico(r.id).catch(() => {}), 800);
}

async function abrirRun(id) {
  pararSeguir();
  const run = await get(caminhoRun(id));
  if (run.erro) {
    await dialogo("Log", run.erro);
    return;
  }
  mostrarRun(run);
  const log = $("log-texto");
  const rodando = run.status === "em_andamento";
  log.scrollTop = rodando ? log.scrollHeight : 0;
  if (rodando) {
    pagina.ultimoVisto = run.id;
    seguir(run.id);
  }
  await carregarHistorico(run.id);
}

async function cancelarRun() {
  const id = pagina.logRun.id;
  const sim = await dialogo(
    "Cancelar a execução?",
    "O dump ou o envio em andamento é interrompido. Depois você pode usar Executar novamente.",
    "perigo",
  );
  if (!sim || !id) return;
  const b = $("log-cancelar");
  b.disabled = true;
  b.textContent = "Cancelando…";
  let r;
  try {
    r = await post(`${caminhoRun(id)}/cancelar`, {});
  } finally {
    b.disabled = false;
    b.textContent = "Cancelar";
  }
  if (r.erro) {
    await dialogo("Não foi possível cancelar", r.erro);
    return;
  }
  await abrirRun(id);
}

async function excluirRun() {
  const id = pagina.logRun.id;
  const sim = await dialogo(
    "Excluir esta execução?",
    "O log dela é apagado desta máquina. O arquivo de backup e o catálogo no painel não mudam.",
    "perigo",
  );
  if (!sim || !id) return;
  const r = await post(`${caminhoRun(id)}/excluir`, {});
  if (r.erro) {
    await dialogo("Não foi possível excluir", r.erro);
    return;
  }
  limparLog();
  await carregarHistorico("");
}

function desenharHistorico(execucoes, selecionado) {
  const lista = $("historico");
  if (!lista) return;
  if (!execucoes.length) {
    lista.replaceChildren(vazio("Nenhuma execução gravada ainda."));
    return;
  }
  lista.replaceChildren(
    ...execucoes.map((e) => {
      const linha = el(
        "button",
        { type: "button", class: "historico-linha", title: e.erro || "" },
        el("span", { class: "nowrap", text: dataHora(e.inicio) }),
        el("span", { class: "cortado", text: e.nome || "" }),
        el("span", { class: "origem", text: ORIGENS[e.origem] || e.origem || "" }),
        chipExecucao(e.status),
      );
      if (e.id === selecionado) {
        linha.classList.add("selecionada");
        linha.setAttribute("aria-current", "true");
      }
      linha.addEventListener("click", () => abrirRun(e.id).catch(() => {}));
      return linha;
    }),
  );
}

async function carregarHistorico(selecionado) {
  const r = await get("/api/execucoes");
  const execucoes = r.execucoes || [];
  pagina.historicoVisto = JSON.stringify(execucoes);
  desenharHistorico(execucoes, selecionado);
  return execucoes;
}

// Every 2 s: a run that started elsewhere (the service's schedule) is shown as it starts,
// and an open history keeps up with new runs.
function iniciarVigia() {
  if (pagina.vigia) return;
  let lendo = false;
  pagina.vigia = setInterval(async () => {
    if (lendo || dialogoAberto() || !$("historico")) return;
    lendo = true;
    try {
      const r = await get("/api/execucoes");
      const execucoes = r.execucoes || [];
      const novo = JSON.stringify(execucoes);
      if (novo !== pagina.historicoVisto && !$("painel-log").hidden) {
        pagina.historicoVisto = novo;
        desenharHistorico(execucoes, pagina.logRun.id);
      }
      const recente = execucoes[0];
      if (recente && recente.status === "em_andamento" && recente.id !== pagina.ultimoVisto) {
        pagina.ultimoVisto = recente.id;
        mostrarAba("log");
        await abrirRun(recente.id);
      }
    } catch {
      // the next tick tries again
    } finally {
      lendo = false;
    }
  }, 2000);
}

// ---- Start-up ----------------------------------------------------------------------

get("/api/versao")
  .then((v) => {
    $("versao").textContent = v.texto || "";
    $("versao").title = v.data ? `Gerado em ${v.data}` : "Compilado fora do build.ps1";
  })
  .catch(() => {});

get("/api/session")
  .then(desenhar)
  .catch((e) => desenhar({ tela: "token", erro: String(e.message || e) }));
