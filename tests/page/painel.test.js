// The panel page used end to end in Debian's Chromium: the built executable serves it in
// desktop mode without a graphical session (its address on standard output), the portal
// simulator stands behind it, and a real PostgreSQL server is the database routine's peer.
// Every step is checked on screen and, where it leaves a trace, in the simulator and in
// the local store; a screenshot of each step is written at 900 × 640 and 780 × 560.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const LIMITE = 120_000; // generous: the machine is small and shared
// The window as it opens, at its minimum size, and maximized on a common screen.
const TAMANHOS = [
  { width: 900, height: 640 },
  { width: 780, height: 560 },
  { width: 1600, height: 1000 },
];
const TOKEN_RECUSADO = "vbk_nao_existe_0000";
const TOKEN = "vbk_transportes_0001";
const EMPRESA = "Transportes Marítimos Velmar Comércio e Logística Ltda";

const saida = process.env.PAGE_TEST_OUT;
const pg = {
  host: process.env.VELMARIN_TEST_PG_HOST,
  port: process.env.VELMARIN_TEST_PG_PORT,
  user: process.env.VELMARIN_TEST_PG_USER,
  password: process.env.VELMARIN_TEST_PG_PASSWORD,
  db: process.env.VELMARIN_TEST_PG_DB,
  bin: process.env.VELMARIN_TEST_PG_BIN,
};

// ---- Helpers -------------------------------------------------------------------------

async function esperar(condicao, descricao, limite = LIMITE) {
  const fim = Date.now() + limite;
  let ultimo;
  for (;;) {
    try {
      ultimo = await condicao();
      if (ultimo) return ultimo;
    } catch (e) {
      ultimo = e;
    }
    if (Date.now() > fim) assert.fail(`sem ${descricao} (último: ${ultimo})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The first line a child prints on standard output.
function primeiraLinha(filho, prefixo) {
  return new Promise((resolve, reject) => {
    const linhas = readline.createInterface({ input: filho.stdout });
    linhas.on("line", (l) => {
      if (l.startsWith(prefixo)) resolve(l.slice(prefixo.length));
    });
    filho.on("exit", (code) => reject(new Error(`${filho.spawnargs[0]} terminou (${code}) antes de "${prefixo}"`)));
  });
}

function sql(banco, consulta) {
  const out = execFileSync("sqlite3", ["-json", banco, consulta], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}

// A stand-in for the service's status API: the panel's review notices get an answer.
function servicoFalso() {
  const server = http.createServer((req, res) => {
    res.writeHead(req.url === "/api/revisar" ? 200 : 404, { "Content-Type": "application/json" });
    res.end('{"ok":true}');
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// psql against the tests' PostgreSQL server as its user.
const psqlArgs = (banco) => ["-h", pg.host, "-p", pg.port, "-U", pg.user, "-d", banco, "-v", "ON_ERROR_STOP=1", "-qAt"];
const psqlEnv = () => ({ ...process.env, PGPASSWORD: pg.password, PGOPTIONS: "-c client_min_messages=warning" });

function psql(banco, comandos) {
  execFileSync(path.join(pg.bin, "psql"), [...psqlArgs(banco), "-c", comandos], { env: psqlEnv(), stdio: "inherit" });
}

// Holds an exclusive lock on the page's database until the function returned is called: a
// dump of it waits that long, so a run stays running for exactly as long as a step needs.
async function travarBanco() {
  const p = spawn(path.join(pg.bin, "psql"), psqlArgs(ctx.pgBanco), { env: psqlEnv(), stdio: ["pipe", "pipe", "inherit"] });
  p.stdin.write("BEGIN;\nLOCK TABLE pedidos IN ACCESS EXCLUSIVE MODE;\nSELECT 'travado';\n");
  await primeiraLinha(p, "travado");
  return async () => {
    const fim = new Promise((r) => p.once("exit", r));
    p.stdin.end("ROLLBACK;\n");
    await fim;
  };
}

function portaAberta(porta) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port: porta, path: "/" }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on("error", () => resolve(false));
  });
}

// ---- The run -------------------------------------------------------------------------

const ctx = {};

before(async () => {
  const raiz = fs.mkdtempSync(path.join(saida, "run-"));
  const pasta = (...p) => {
    const d = path.join(raiz, ...p);
    fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    return d;
  };
  ctx.raiz = raiz;
  // A database of this run's own, so holding it up disturbs no other test of the server.
  if (pg.host) {
    ctx.pgBanco = `velmarin_pagina_${process.pid}`;
    psql(pg.db, `DROP DATABASE IF EXISTS ${ctx.pgBanco}`);
    psql(pg.db, `CREATE DATABASE ${ctx.pgBanco}`);
    psql(
      ctx.pgBanco,
      "CREATE TABLE pedidos (id integer PRIMARY KEY, descricao text NOT NULL); " +
        "INSERT INTO pedidos SELECT i, 'Pedido ' || i FROM generate_series(1, 500) i",
    );
  }
  ctx.telas = pasta("..", "screens");
  for (const f of fs.readdirSync(ctx.telas)) fs.rmSync(path.join(ctx.telas, f));
  ctx.destino = pasta("backups");
  ctx.baixados = pasta("baixados");
  // What the zip routine packs: a folder with an accented name, a long file name and bytes.
  ctx.dados = pasta("dados", "Relatórios de vendas");
  fs.writeFileSync(path.join(ctx.dados, "planilha-consolidada-do-primeiro-trimestre.csv"), "mês;valor\njaneiro;10\n");
  fs.writeFileSync(path.join(ctx.dados, "notas.txt"), "x".repeat(40_000));

  const semente = path.join(raiz, "semente.json");
  fs.writeFileSync(
    semente,
    JSON.stringify({ empresas: [{ token: TOKEN, nome: EMPRESA, cnpj: "12345678000195", aceita: false }] }),
  );
  ctx.sim = spawn(process.env.PORTAL_SIM_EXE, ["--storage", pasta("storage"), "--seed", semente, "--listen", "127.0.0.1:0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const portal = await primeiraLinha(ctx.sim, "");
  ctx.simBase = portal.slice(0, portal.indexOf("/api/"));

  ctx.servico = await servicoFalso();
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    ProgramData: pasta("pd"),
    TMPDIR: pasta("tmp"),
    XDG_CONFIG_HOME: pasta("config"),
    XDG_RUNTIME_DIR: pasta("runtime"),
    VELMARIN_LOCK_DIR: pasta("locks"),
    VELMARIN_PORTAL_URL: portal,
    VELMARIN_UPDATER_URL: `http://127.0.0.1:${ctx.servico.address().port}/updater`,
    VELMARIN_STATUS_ADDR: `127.0.0.1:${ctx.servico.address().port}`,
  });
  ctx.banco = path.join(env.ProgramData, "VelmarinBackup", "velmarin_backup.db");
  ctx.app = spawn(process.env.VELMARIN_BACKUP_EXE, [], { env, stdio: ["ignore", "pipe", "inherit"] });
  ctx.url = await primeiraLinha(ctx.app, "Painel: ");
  ctx.porta = Number(new URL(ctx.url).port);
  ctx.segredo = ctx.url.slice(ctx.url.indexOf("#k=") + 3);

  ctx.browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // A Brazilian machine's browser; shared memory in files, as a container's /dev/shm may
    // be small. Chromium's sandbox cannot start for root, which is who runs CI.
    args: ["--lang=pt-BR", "--disable-dev-shm-usage", ...(process.getuid() === 0 ? ["--no-sandbox"] : [])],
  });
  const contexto = await ctx.browser.newContext({ viewport: TAMANHOS[0], locale: "pt-BR", timezoneId: "America/Sao_Paulo" });
  ctx.page = await contexto.newPage();
  ctx.page.setDefaultTimeout(LIMITE);
  ctx.negados = [];
  ctx.semSegredo = [];
  ctx.chamadas = [];
  ctx.errosDaPagina = [];
  ctx.page.on("request", (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/api/")) return;
    ctx.chamadas.push(`${r.method()} ${u.pathname}`);
    if (r.headers()["x-velmarin-chave"] !== ctx.segredo) ctx.semSegredo.push(`${r.method()} ${u.pathname}`);
    if (r.postData() !== null && r.postData() !== undefined && r.headers()["content-type"] !== "application/json") {
      ctx.semSegredo.push(`${r.method()} ${u.pathname} sem JSON`);
    }
  });
  ctx.page.on("response", (r) => {
    if (r.status() === 401) ctx.negados.push(r.url());
  });
  ctx.page.on("pageerror", (e) => ctx.errosDaPagina.push(String(e)));
  ctx.page.on("console", (m) => {
    if (m.type() === "error") ctx.errosDaPagina.push(m.text());
  });
});

after(async () => {
  if (ctx.browser) await ctx.browser.close();
  for (const filho of [ctx.app, ctx.sim]) {
    if (filho && filho.exitCode === null && filho.signalCode === null) {
      filho.kill("SIGTERM");
      await new Promise((r) => filho.once("exit", r));
    }
  }
  if (ctx.servico) ctx.servico.close();
  if (ctx.pgBanco) psql(pg.db, `DROP DATABASE IF EXISTS ${ctx.pgBanco} WITH (FORCE)`);
});

async function tela(nome) {
  for (const t of TAMANHOS) {
    await ctx.page.setViewportSize(t);
    await ctx.page.screenshot({ path: path.join(ctx.telas, `${nome}-${t.width}x${t.height}.png`) });
  }
  await ctx.page.setViewportSize(TAMANHOS[0]);
}

async function simulador(rota, corpo) {
  const res = await fetch(`${ctx.simBase}/_sim/${rota}`, {
    method: corpo ? "POST" : "GET",
    headers: { "Content-Type": "application/json" },
    body: corpo ? JSON.stringify(corpo) : undefined,
  });
  return res.status === 204 ? null : res.json();
}

// The routine card whose name input reads `nome`.
async function cartao(nome) {
  const nomes = await ctx.page.locator("article.rotina .nome-rotina").evaluateAll((els) => els.map((e) => e.value));
  const i = nomes.indexOf(nome);
  assert.ok(i >= 0, `no card named ${nome}: ${nomes.join(", ")}`);
  return ctx.page.locator("article.rotina").nth(i);
}

// The steps build on each other: after a failed one the rest are skipped, not timed out.
async function passo(t, nome, corpo) {
  if (ctx.falhou) return t.test(nome, { skip: "an earlier step failed" });
  return t.test(nome, async (st) => {
    try {
      await corpo(st);
    } catch (e) {
      ctx.falhou = true;
      await ctx.page.screenshot({ path: path.join(ctx.telas, "falha.png") }).catch(() => {});
      throw e;
    }
  });
}
const logTexto = () => ctx.page.locator("#log-texto");

test("the page, from the token to closing, in a real browser", async (t) => {
  if (!pg.host) {
    t.skip("VELMARIN_TEST_PG_* not set: scripts/test.sh starts the database servers");
    return;
  }
  const page = ctx.page;

  await passo(t, "loads with the secret taken out of the address", async () => {
    await page.goto(ctx.url);
    await page.getByRole("heading", { name: "Token da empresa" }).waitFor();
    assert.ok(!page.url().includes("#k="), page.url());
    assert.ok(!page.url().includes(ctx.segredo));
    assert.equal(await page.evaluate(() => location.href.includes("#")), false);
    await page.locator("#versao").filter({ hasText: "1.0" }).waitFor();
    assert.equal(await page.locator(".passo.atual").textContent(), "1Token");
    assert.equal(await page.locator("input.controle").evaluate((e) => e === document.activeElement), true);
    await tela("01-token");
  });

  await passo(t, "sizes and times are written the way the page shows them", async () => {
    const casos = [
      ["tamanho(0)", "0 B"],
      ["tamanho(undefined)", "0 B"],
      ["tamanho(1023)", "1023 B"],
      ["tamanho(1536)", "1.5 KB"],
      ["tamanho(1048576)", "1.0 MB"],
      ["tamanho(5 * 1073741824)", "5.00 GB"],
      ['dataHora("")', "—"],
      ['dataHora(null)', "—"],
      ['dataHora("ontem")', "ontem"],
      ['dataHora("2026-10-15T12:57:51-03:00")', "15/10/2026 12:57"],
    ];
    for (const [expressao, esperado] of casos) {
      assert.equal(await page.evaluate(expressao), esperado, expressao);
    }
  });

  await passo(t, "a token the portal refuses shows its message and clears the input", async () => {
    await page.getByLabel("Token").fill(`  ${TOKEN_RECUSADO}  `);
    await page.getByRole("button", { name: "Continuar" }).click();
    await page.locator(".msg-erro", { hasText: "Token inválido." }).waitFor();
    assert.equal(await page.getByLabel("Token").inputValue(), "");
    await tela("02-token-recusado");
  });

  await passo(t, "a good token, sent with Enter, leads to the company; accepting it to the routines", async () => {
    await page.getByLabel("Token").fill(TOKEN);
    await page.getByLabel("Token").press("Enter");
    await page.getByRole("heading", { name: "Aceitar empresa" }).waitFor();
    await page.getByText(EMPRESA).waitFor();
    await page.getByText("CNPJ 12.345.678/0001-95").waitFor();
    assert.deepEqual(await page.locator(".passo.feito").allTextContents(), ["1Token"]);
    await tela("03-aceite");

    // Another token: the token step at once, without asking the server.
    const antes = ctx.chamadas.length;
    await page.getByRole("button", { name: "Usar outro token" }).click();
    await page.getByRole("heading", { name: "Token da empresa" }).waitFor();
    assert.deepEqual(ctx.chamadas.slice(antes), []);
    await page.getByLabel("Token").fill(TOKEN);
    await page.getByRole("button", { name: "Continuar" }).click();
    await page.getByRole("button", { name: "Aceitar" }).click();
    await page.getByRole("tab", { name: "Rotinas" }).waitFor();
    await page.getByText("Nenhuma rotina ainda. Use Novo banco ou Novo zip.").waitFor();
    // The keyboard reaches the Log tab from the selected one.
    await page.getByRole("tab", { name: "Rotinas" }).focus();
    await page.keyboard.press("ArrowRight");
    await page.getByText("Nenhuma execução gravada ainda.").waitFor();
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.getByRole("tab", { name: "Rotinas" }).getAttribute("aria-selected"), "true");
    await page.getByText("Nenhum arquivo enviado ainda. A lista aparece aqui após a primeira rotina.").waitFor();
    await tela("04-rotinas-vazias");
  });

  await passo(t, "a zip routine and a PostgreSQL routine are filled in", async () => {
    await page.getByLabel("Caminho", { exact: true }).fill(ctx.destino);
    await page.getByRole("button", { name: "Novo zip" }).click();
    const zip = await cartao("Zip de arquivos");
    await zip.locator(".nome-rotina").fill("Documentos do escritório");
    await zip.getByLabel("Executa todo dia às").fill("7:30");
    await zip.getByLabel("Executa todo dia às").blur();
    assert.equal(await zip.getByLabel("Executa todo dia às").inputValue(), "07:30");

    await page.getByRole("button", { name: "Novo banco" }).click();
    const banco = await cartao("Backup de banco de dados");
    await banco.getByRole("button", { name: "Postgres" }).click();
    assert.equal(await banco.locator(".selo").textContent(), "PG");
    const pgCampos = banco.locator(".grade.motor").nth(1);
    assert.equal(await pgCampos.getByLabel("Porta").inputValue(), "5432");
    assert.equal(await pgCampos.getByLabel("Usuário").inputValue(), "postgres");
    await banco.locator(".nome-rotina").fill("Banco Postgres");
    await pgCampos.getByLabel("Servidor").fill(pg.host);
    await pgCampos.getByLabel("Porta").fill(pg.port);
    await pgCampos.getByLabel("Banco").fill(ctx.pgBanco);
    await pgCampos.getByLabel("Usuário").fill(pg.user);
    await pgCampos.getByLabel("pg_dump.exe").fill(path.join(pg.bin, "pg_dump"));
    await banco.getByLabel("Senha", { exact: true }).fill(pg.password);
    await tela("05-rotinas-preenchidas");
  });

  await passo(t, "an invalid number is marked without asking the server", async () => {
    const zip = await cartao("Documentos do escritório");
    const quantidade = zip.getByLabel("Manter os últimos");
    await quantidade.fill("0");
    await zip.getByText("Guarda os 0 arquivos mais recentes").waitFor();
    const antes = ctx.chamadas.length;
    await page.getByRole("button", { name: "Salvar configuração" }).click();
    await page.getByText("Revise os campos destacados.").waitFor();
    assert.match(await quantidade.getAttribute("class"), /invalido/);
    assert.ok(!ctx.chamadas.slice(antes).includes("POST /api/configuracao"), ctx.chamadas.slice(antes).join(", "));
    await tela("06-campos-destacados");
    await quantidade.fill("5");
  });

  await passo(t, "the server's validation message is shown and the typed password survives it", async () => {
    await page.getByRole("button", { name: "Salvar configuração" }).click();
    await page
      .locator(".msg-erro", {
        hasText: "Documentos do escritório: escolha ao menos um arquivo ou uma pasta para compactar",
      })
      .waitFor();
    await tela("07-erro-de-validacao");
    assert.deepEqual(sql(ctx.banco, "SELECT chave FROM rotina_local"), []);
    const banco = await cartao("Banco Postgres");
    assert.equal(await banco.getByLabel("Senha", { exact: true }).inputValue(), pg.password);
    assert.equal(await page.getByLabel("Caminho", { exact: true }).inputValue(), ctx.destino);
    await page.getByText(EMPRESA).waitFor();
  });

  await passo(t, "a typed folder fixes the zip routine and the save goes through", async () => {
    const zip = await cartao("Documentos do escritório");
    const caminho = zip.getByLabel("Incluir pelo caminho");
    await caminho.fill(ctx.dados);
    await zip.getByRole("button", { name: "Pasta", exact: true }).click();
    // The same folder again in other letter case is the same item.
    await caminho.fill(ctx.dados.toUpperCase());
    await caminho.press("Enter");
    await zip.locator(".item").first().waitFor();
    assert.equal(await zip.locator(".item").count(), 1);
    assert.equal(await zip.locator(".item .caminho").textContent(), ctx.dados);

    await page.getByRole("button", { name: "Salvar configuração" }).click();
    await page.getByText(/^Salvo às \d\d:\d\d\.$/).waitFor();
    await tela("08-salvo");

    const locais = sql(ctx.banco, "SELECT nome, tipo, motor, horario, config_json, hex(senha_dpapi) AS senha FROM rotina_local ORDER BY ordem");
    assert.deepEqual(
      locais.map((r) => [r.nome, r.tipo, r.motor, r.horario]),
      [
        ["Documentos do escritório", "zip_arquivos", "", "07:30"],
        ["Banco Postgres", "banco_dados", "postgres", "02:00"],
      ],
    );
    assert.deepEqual(JSON.parse(locais[0].config_json).itens, [{ tipo: "pasta", caminho: ctx.dados }]);
    assert.equal(JSON.parse(locais[0].config_json).itens.length, 1);
    assert.equal(JSON.parse(locais[1].config_json).banco, ctx.pgBanco);
    assert.ok(locais[1].senha.length > 0, "the password is stored");
    assert.ok(!Buffer.from(locais[1].senha, "hex").includes(pg.password), "the password is not stored in clear");
    assert.equal(sql(ctx.banco, "SELECT pasta FROM config_maquina")[0].pasta, ctx.destino);
    const remotas = await simulador(`rotinas?token=${TOKEN}`);
    assert.deepEqual(remotas.map((r) => r.nome).sort(), ["Banco Postgres", "Documentos do escritório"]);
    // The stored password is never shown again.
    assert.equal(await (await cartao("Banco Postgres")).getByLabel("Senha (já guardada)").inputValue(), "");
  });

  await passo(t, "a new database card takes the tools found, the engine presets and can be removed", async () => {
    const base = ctx.url.slice(0, ctx.url.indexOf("#"));
    const ferramentas = await fetch(`${base}api/ferramentas`, { headers: { "X-Velmarin-Chave": ctx.segredo } }).then((r) =>
      r.json(),
    );
    await page.getByRole("button", { name: "Novo banco" }).click();
    const novo = await cartao("Backup de banco de dados 2");
    const [fb, pgc] = [novo.locator(".grade.motor").nth(0), novo.locator(".grade.motor").nth(1)];
    assert.equal(await novo.locator(".selo").textContent(), "FB");
    assert.equal(await fb.getByLabel("gbak.exe").inputValue(), ferramentas.gbak);
    assert.equal(await fb.getByLabel("Porta").inputValue(), "3050");
    assert.equal(await fb.getByLabel("Usuário").inputValue(), "SYSDBA");
    await tela("09-novo-banco-firebird");

    // Switching engines replaces only what is empty or the other engine's default.
    const trocar = async (motor) => novo.getByRole("button", { name: motor }).click();
    await fb.getByLabel("Porta").fill("5432");
    await fb.getByLabel("Usuário").fill("postgres");
    await trocar("Postgres");
    assert.equal(await novo.locator(".selo").textContent(), "PG");
    assert.equal(await pgc.getByLabel("pg_dump.exe").inputValue(), ferramentas.pg_dump);
    await pgc.getByLabel("Porta").fill("3050");
    await pgc.getByLabel("Usuário").fill("sysdba");
    await trocar("Firebird");
    assert.deepEqual([await fb.getByLabel("Porta").inputValue(), await fb.getByLabel("Usuário").inputValue()], ["3050", "SYSDBA"]);
    await trocar("Postgres");
    assert.deepEqual([await pgc.getByLabel("Porta").inputValue(), await pgc.getByLabel("Usuário").inputValue()], ["5432", "postgres"]);
    await pgc.getByLabel("Porta").fill("6543");
    await pgc.getByLabel("Usuário").fill("backup");
    await trocar("Firebird");
    await trocar("Postgres");
    assert.deepEqual([await pgc.getByLabel("Porta").inputValue(), await pgc.getByLabel("Usuário").inputValue()], ["6543", "backup"]);

    // Not saved yet: it cannot run. Enter answers the information dialog.
    await novo.getByRole("button", { name: "Executar" }).click();
    await page.getByRole("dialog").getByText("Salve a configuração antes de executar.").waitFor();
    assert.equal(await page.locator("#dialogo-titulo").textContent(), "Não foi possível executar");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor({ state: "hidden" });

    // A click beside the dialog answers no; Sim removes the card.
    await novo.getByRole("button", { name: "Remover" }).click();
    await page.locator("#dialogo").click({ position: { x: 5, y: 5 } });
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    assert.equal(await page.locator("article.rotina").count(), 3);
    await novo.getByRole("button", { name: "Remover" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Sim" }).click();
    assert.equal(await page.locator("article.rotina").count(), 2);
  });

  await passo(t, "a zip run started by hand is followed in the log to its end", async () => {
    await (await cartao("Documentos do escritório")).getByRole("button", { name: "Executar" }).click();
    await page.getByRole("tab", { name: "Log" }).and(page.locator("[aria-selected=true]")).waitFor();
    await logTexto().filter({ hasText: "Fim — concluído" }).waitFor();
    await page.locator("#log-status", { hasText: "Concluído" }).waitFor();
    await page.getByRole("button", { name: "Executar novamente" }).waitFor();
    await page.locator(".historico-linha.selecionada", { hasText: "Documentos do escritório" }).waitFor();
    await tela("10-log-zip-concluido");

    const runs = sql(ctx.banco, "SELECT id, status, origem FROM execucao_local");
    assert.deepEqual(runs.map((r) => [r.status, r.origem]), [["ok", "manual"]]);
    const zips = fs.readdirSync(ctx.destino).filter((f) => f.endsWith(".zip"));
    assert.equal(zips.length, 1, zips.join(", "));
    ctx.zipNome = zips[0];
    const noPortal = await esperar(async () => {
      const a = (await simulador("arquivos")).filter((x) => x.status === "enviado");
      return a.length === 1 && a;
    }, "the file in the portal's catalogue");
    assert.equal(noPortal[0].nome, zips[0]);
    assert.deepEqual(fs.readFileSync(noPortal[0].objeto), fs.readFileSync(path.join(ctx.destino, zips[0])));
    const execs = await simulador("execucoes");
    assert.deepEqual(execs.map((e) => e.status), ["ok"]);
  });

  await passo(t, "a run started elsewhere is picked up and followed; the PostgreSQL routine uses the stored password", async () => {
    await page.getByRole("tab", { name: "Rotinas" }).click();
    // Not from this page: the background watch finds it in the history while it runs (its
    // dump waits for the database until the page has shown it).
    const soltar = await travarBanco();
    const chave = sql(ctx.banco, "SELECT chave FROM rotina_local WHERE nome = 'Banco Postgres'")[0].chave;
    const base = ctx.url.slice(0, ctx.url.indexOf("#"));
    const iniciada = await fetch(`${base}api/executar`, {
      method: "POST",
      headers: { "X-Velmarin-Chave": ctx.segredo, "Content-Type": "application/json" },
      body: JSON.stringify({ chave }),
    }).then((r) => r.json());
    assert.equal(iniciada.erro, undefined);
    await page.locator("#log-titulo", { hasText: "Log — Banco Postgres" }).waitFor();
    assert.equal(await page.getByRole("tab", { name: "Log" }).getAttribute("aria-selected"), "true");
    await page.locator("#log-status", { hasText: "Em execução" }).waitFor();
    await soltar();
    await logTexto().filter({ hasText: /Fim — (concluído|falhou.*)/ }).waitFor();
    assert.match(await logTexto().textContent(), /Fim — concluído/);
    await page.locator(".historico-linha", { hasText: "Banco Postgres" }).filter({ hasText: "Concluído" }).waitFor();
    assert.deepEqual(
      sql(ctx.banco, "SELECT status FROM execucao_local ORDER BY inicio").map((r) => r.status),
      ["ok", "ok"],
    );
  });

  await passo(t, "a run waiting for its database is cancelled from the log", async () => {
    const soltar = await travarBanco();
    await page.getByRole("button", { name: "Executar novamente" }).click();
    await page.locator("#log-status", { hasText: "Em execução" }).waitFor();
    await page.getByRole("button", { name: "Cancelar" }).click();
    await page.getByRole("dialog").getByText("Cancelar a execução?").waitFor();
    await tela("11-confirmar-cancelamento");
    await page.getByRole("dialog").getByRole("button", { name: "Sim" }).click();
    await page.locator("#log-status", { hasText: "Cancelada" }).waitFor();
    await logTexto().filter({ hasText: "Fim — cancelada pelo usuário" }).waitFor();
    await soltar();
    await tela("12-cancelada");
    const cancelada = sql(ctx.banco, "SELECT id, erro FROM execucao_local WHERE status = 'cancelada'");
    assert.equal(cancelada.length, 1);
    assert.equal(cancelada[0].erro, "cancelada pelo usuário");
    ctx.cancelada = cancelada[0].id;
  });

  await passo(t, "the cancelled run's record is deleted", async () => {
    await page.getByRole("button", { name: "Excluir" }).click();
    await page.getByRole("dialog").getByText("Excluir esta execução?").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Sim" }).click();
    await logTexto().filter({ hasText: "Escolha uma execução no histórico ou use Executar em uma rotina." }).waitFor();
    await esperar(async () => (await page.locator(".historico-linha").count()) === 2, "two runs left in the history");
    await tela("13-historico");
    assert.deepEqual(sql(ctx.banco, `SELECT id FROM execucao_local WHERE id = '${ctx.cancelada}'`), []);
    assert.deepEqual(sql(ctx.banco, `SELECT id FROM execucao_log WHERE execucao_id = '${ctx.cancelada}'`), []);

    // A run chosen in the history opens in the log.
    await page.locator(".historico-linha", { hasText: "Documentos do escritório" }).click();
    await logTexto().filter({ hasText: "Fim — concluído" }).waitFor();
    await page.locator(".historico-linha.selecionada", { hasText: "Documentos do escritório" }).waitFor();
    assert.match(await page.locator("#log-titulo").textContent(), /^Log — Documentos do escritório · \d\d\/\d\d\/\d{4} \d\d:\d\d$/);
  });

  await passo(t, "a cloud file is downloaded into the folder typed on screen", async () => {
    await page.getByRole("tab", { name: "Rotinas" }).click();
    const linhas = page.locator("table.arquivos tbody tr");
    await esperar(async () => (await linhas.count()) === 2, "both files listed in the cloud");
    await page.getByText("2 arquivos", { exact: true }).waitFor();
    const zipNome = ctx.zipNome;
    const linha = linhas.filter({ hasText: zipNome });
    await page.getByLabel("Caminho", { exact: true }).fill(ctx.baixados);
    await linha.getByRole("button", { name: "Baixar" }).click();
    await linha.getByRole("button", { name: "Salvo" }).waitFor();
    await page.locator("#tela").evaluate((e) => {
      e.scrollTop = e.scrollHeight;
    });
    await tela("14-arquivos-na-nuvem");
    assert.deepEqual(fs.readFileSync(path.join(ctx.baixados, zipNome)), fs.readFileSync(path.join(ctx.destino, zipNome)));
  });

  await passo(t, "Escape answers an open dialog with no, then closes the panel", async () => {
    await (await cartao("Banco Postgres")).getByRole("button", { name: "Remover" }).click();
    await page.getByRole("dialog").getByText("Remover rotina").waitFor();
    await tela("15-dialogo");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    await cartao("Banco Postgres"); // the card stays after no
    assert.ok(!ctx.chamadas.includes("POST /api/close"));
    assert.ok(await portaAberta(ctx.porta));

    // Once the panel is gone the page's background watch finds no server: only what the
    // page reported before counts.
    ctx.errosAntesDeFechar = [...ctx.errosDaPagina];
    await page.keyboard.press("Escape");
    await esperar(async () => !(await portaAberta(ctx.porta)), "the panel to stop serving");
    assert.equal(ctx.app.exitCode, null, "the desktop process stays after its panel closed");

    // Told to end, it ends cleanly (a sanitizer's report would change the status).
    const fim = new Promise((r) => ctx.app.once("exit", (code, sinal) => r({ code, sinal })));
    ctx.app.kill("SIGTERM");
    assert.deepEqual(await fim, { code: 0, sinal: null });
  });

  await passo(t, "every API call carried the secret, none was refused, the page raised no error", () => {
    assert.deepEqual(ctx.semSegredo, []);
    assert.deepEqual(ctx.negados, []);
    assert.deepEqual(ctx.errosAntesDeFechar, []);
  });
});
