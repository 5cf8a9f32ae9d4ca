/*
 * Builds a ZIP archive with a pipeline of threads, so that blocks are deflated in parallel yet
 * written in the order they were added. The caller's thread cuts each member into blocks and puts
 * each one in two queues, one for the workers and one for the writer, which waits until the oldest
 * block is compressed. One more thread reads the archive back as its bytes are published. The
 * first failure, whichever stage it comes from, stops the others. Members are added before fechar,
 * which ends the input, joins the threads and reports that failure.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zip/bloco.h"
#include "zip/formato.h"
#include "zip/verificador.h"
#include "zip/zip.h"

namespace velmarin::zip {

const base::Error ErrTamanhoMudou = base::Error::Sentinel("o arquivo mudou de tamanho durante a compactação");

namespace {

// Caps only the default; a count given in Opcoes is used as it is.
constexpr unsigned kMaxWorkers = 16;
// Blocks in memory at once, counted in bytes of their data: enough to keep
// every worker busy while the writer waits for the oldest block, and small
// enough that the archive's memory stays bounded whatever the machine.
constexpr std::size_t kMaxEmMemoria = 24u << 20;
// Each block also counts this much, so that many empty files are bounded too.
constexpr std::size_t kCustoFixo = 4096;
// The writer hands bytes to the read-back after about this many.
constexpr std::size_t kPublicarACada = 1u << 20;
constexpr std::size_t kCentralPorEscrita = 1u << 20;

// One piece of a member, from its reading to its place in the archive.
struct Bloco {
  std::shared_ptr<const Membro> membro;
  bool primeiro = false;
  bool ultimo = false;
  std::vector<std::byte> entrada;
  std::vector<std::byte> dicionario;  // the 32 KiB of the member before this block
  std::size_t tamanho = 0;            // bytes of the member in this block
  // Kept, like tamanho, because entrada has already been emptied by the worker when the writer
  // needs both numbers.
  std::size_t custo = 0;
  // Filled by a worker.
  std::vector<std::byte> saida;
  std::uint32_t crc = 0;
  std::uint32_t crcSaida = 0;
  bool pronto = false;
};

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace

// hardware_concurrency may return 0 when it cannot tell; the lower bound turns that into one
// worker.
unsigned workersPadrao() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers); }

struct Escritor::Impl final : detail::Andamento {
  Impl(Saida& saida, Leitor& releitura, Opcoes opcoes, Gravado gravado)
      : saida_(saida),
        releitura_(releitura),
        nivel_(opcoes.nivel),
        bloco_(std::max<std::size_t>(opcoes.bloco, 1)),
        gravado_(std::move(gravado)) {
    const unsigned workers = opcoes.workers == 0 ? workersPadrao() : opcoes.workers;
    // Two blocks per worker plus two, up to the cap. With 1 MiB blocks, 4 workers get 10 *
    // 1,052,672 = 10,526,720 bytes; 16 workers would get 35,790,848 and are held to 25,165,824,
    // room for 23 blocks.
    orcamento_ = std::min<std::size_t>((2 * std::size_t{workers} + 2) * (bloco_ + kCustoFixo), kMaxEmMemoria);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { comprimir(); });
    escritor_ = std::thread([this] { escrever(); });
    verificador_ = std::thread([this] {
      // Recorded like a failed write, so that a mismatch also stops the reading side early instead
      // of showing up only in fechar.
      if (auto r = detail::verificar(releitura_, *this); !r) falhar(base::wrap(kNaoConfere, r.error()));
    });
  }

  ~Impl() override { parar(); }

  // Stops every thread and waits for them. Idempotent.
  void parar() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so that a thread between testing its wait condition and going to sleep
      // cannot miss the wake-up.
      parando_ = true;
    }
    acordarTodos();
    juntar();
  }

  // The joinable tests let the destructor come here again after fechar has already joined
  // everything.
  void juntar() {
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    if (escritor_.joinable()) escritor_.join();
    if (verificador_.joinable()) verificador_.join();
  }

  void acordarTodos() {
    cvTrabalho_.notify_all();
    cvOrdem_.notify_all();
    cvEspaco_.notify_all();
    cvPublicado_.notify_all();
  }

  // Records the first failure and stops the archive.
  void falhar(base::Error e) {
    {
      std::lock_guard lock(mu_);
      // Later errors are often just echoes of the stop, such as adicionar passing on what
      // enfileirar returned, so they do not replace the first.
      if (!falha_) falha_ = std::move(e);
      parando_ = true;
    }
    acordarTodos();
  }

  // Why the archive stopped, with mu_ held.
  [[nodiscard]] base::Error motivoDaParada() const {
    return falha_ ? *falha_ : base::Error("arquivo zip interrompido");
  }

  // ---- reading side (the caller's thread) ----

  base::Result<> adicionar(const Membro& m, Leitor& fonte) {
    // A read error ends the whole archive, not just this member: earlier blocks of it may already
    // have been written.
    auto r = lerMembro(m, fonte);
    if (!r) falhar(r.error());
    return r;
  }

  base::Result<> lerMembro(const Membro& m, Leitor& fonte) {
    if (m.nome.size() > detail::kMax16) return base::fail("nome de entrada longo demais: " + m.nome.substr(0, 200));
    const auto membro = std::make_shared<const Membro>(m);
    std::uint64_t lidos = 0;
    std::vector<std::byte> cauda;
    for (bool primeiro = true;; primeiro = false) {
      auto b = std::make_shared<Bloco>();
      // With bloco_ 100, a member of 250 bytes gives blocks of 100, 100 and 50; one of 200 gives
      // two, the second marked ultimo. An empty member still gives one empty block, both primeiro
      // and ultimo, so that it gets its header and descriptor.
      b->entrada.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bloco_, m.tamanho - lidos)));
      // A read may return fewer bytes than asked for, so it is repeated until the block is full.
      for (std::size_t n = 0; n < b->entrada.size();) {
        VB_TRY_ASSIGN(const std::size_t k, fonte.ler(std::span(b->entrada).subspan(n)));
        if (k == 0) return base::fail(ErrTamanhoMudou);  // the source shrank
        n += k;
      }
      lidos += b->entrada.size();
      b->ultimo = lidos == m.tamanho;
      if (b->ultimo) {
        std::byte mais{};
        // Asking for one byte past the announced size is how growth is noticed; without it the
        // archive would hold a cut-off file and report success.
        VB_TRY_ASSIGN(const std::size_t k, fonte.ler(std::span(&mais, 1)));
        if (k != 0) return base::fail(ErrTamanhoMudou);  // the source grew
      }
      b->membro = membro;
      b->primeiro = primeiro;
      b->tamanho = b->entrada.size();
      b->dicionario = std::move(cauda);
      if (!b->ultimo) {
        // Copied now, because the block is about to be handed over. It comes from this block
        // alone, so blocks under 32 KiB give the next one a shorter dictionary.
        const std::size_t n = std::min(detail::kJanela, b->entrada.size());
        cauda.assign(b->entrada.end() - static_cast<std::ptrdiff_t>(n), b->entrada.end());
      }
      VB_TRY(enfileirar(std::move(b)));
      // Tested on lidos because b has just been moved away.
      if (lidos == m.tamanho) return {};
    }
  }

  base::Result<> enfileirar(std::shared_ptr<Bloco> b) {
    b->custo = b->entrada.size() + kCustoFixo;
    {
      std::unique_lock lock(mu_);
      // The emMemoria_ == 0 case lets a block larger than the whole budget through on its own;
      // without it the caller would wait forever.
      cvEspaco_.wait(lock, [&] { return parando_ || emMemoria_ == 0 || emMemoria_ + b->custo <= orcamento_; });
      if (parando_) return base::fail(motivoDaParada());
      emMemoria_ += b->custo;
      // Both queues share the block and are filled under one lock. Workers may finish in any
      // order; ordem_ keeps the archive's.
      ordem_.push_back(b);
      trabalho_.push_back(std::move(b));
    }
    cvTrabalho_.notify_one();
    return {};
  }

  base::Result<> fechar() {
    {
      std::lock_guard lock(mu_);
      semMais_ = true;
    }
    // Idle workers wake to leave, and a writer with nothing left in ordem_ goes on to the central
    // directory.
    acordarTodos();
    juntar();
    std::lock_guard lock(mu_);
    if (falha_) return base::fail(*falha_);
    return {};
  }

  // ---- workers ----

  void comprimir() {
    detail::Compressor compressor(nivel_);
    for (;;) {
      std::shared_ptr<Bloco> b;
      {
        std::unique_lock lock(mu_);
        cvTrabalho_.wait(lock, [&] { return parando_ || !trabalho_.empty() || semMais_; });
        // After semMais_ the blocks still queued are compressed first; a stop abandons them.
        if (parando_ || trabalho_.empty()) return;
        b = std::move(trabalho_.front());
        trabalho_.pop_front();
      }
      auto saida = compressor.comprimir(b->entrada, b->dicionario, b->ultimo);
      if (!saida) {
        falhar(saida.error());
        return;
      }
      b->crc = detail::crc32De(b->entrada);
      b->crcSaida = detail::crc32De(*saida);
      b->saida = std::move(*saida);
      b->entrada = {};
      b->dicionario = {};
      {
        std::lock_guard lock(mu_);
        // Set under mu_, where the writer reads it, so that a writer seeing true also sees saida
        // and both CRCs filled in.
        b->pronto = true;
      }
      cvOrdem_.notify_one();
    }
  }

  // ---- writer ----

  void escrever() {
    if (auto r = escreverTudo(); !r) falhar(r.error());
  }

  base::Result<> escreverTudo() {
    for (;;) {
      std::shared_ptr<Bloco> b;
      {
        std::unique_lock lock(mu_);
        cvOrdem_.wait(lock, [&] {
          return parando_ || (!ordem_.empty() && ordem_.front()->pronto) || (semMais_ && ordem_.empty());
        });
        // Not an error here: the reason is already in falha_, or the destructor asked for the
        // stop.
        if (parando_) return {};
        if (ordem_.empty()) break;
        b = std::move(ordem_.front());
        ordem_.pop_front();
      }
      VB_TRY(escreverBloco(*b));
      {
        std::lock_guard lock(mu_);
        // Given back only after the write, so compressed blocks waiting behind a slower one still
        // count against the budget.
        emMemoria_ -= b->custo;
      }
      cvEspaco_.notify_one();
      if (naoPublicados_ >= kPublicarACada) VB_TRY(publicar(false));
    }
    VB_TRY(escreverCentral());
    return publicar(true);
  }

  base::Result<> gravar(std::span<const std::byte> dados) {
    VB_TRY(saida_.escrever(dados));
    // Also the position of the next byte, from which the offsets of members and of the directory
    // are taken.
    escritos_ += dados.size();
    naoPublicados_ += dados.size();
    return {};
  }

  base::Result<> escreverBloco(const Bloco& b) {
    if (b.primeiro) {
      atual_ = detail::Registro{.nome = b.membro->nome,
                                .mtime = b.membro->mtime,
                                .modo = b.membro->modo,
                                .offset = escritos_,
                                .zip64Local = detail::precisaZip64Local(b.membro->tamanho)};
      VB_TRY(gravar(bytes(detail::cabecalhoLocal(atual_))));
    }
    VB_TRY(gravar(b.saida));
    // Joining needs the second part's length in the bytes its CRC covers: b.tamanho for the data,
    // saida.size() for the compressed output.
    atual_.crc = b.primeiro ? b.crc : detail::crc32Juntar(atual_.crc, b.crc, b.tamanho);
    atual_.crcComprimido =
        b.primeiro ? b.crcSaida : detail::crc32Juntar(atual_.crcComprimido, b.crcSaida, b.saida.size());
    atual_.comprimido += b.saida.size();
    atual_.tamanho += b.tamanho;
    if (!b.ultimo) return {};

    // The local header went out without ZIP64, so the descriptor has only 32-bit sizes. Failing
    // here keeps a larger value from being cut.
    if (!atual_.zip64Local && (atual_.comprimido >= detail::kMax32 || atual_.tamanho >= detail::kMax32)) {
      return base::fail("entrada " + atual_.nome + ": tamanho comprimido maior que o previsto");
    }
    VB_TRY(gravar(bytes(detail::descritor(atual_))));
    {
      std::lock_guard lock(mu_);
      // Added before the descriptor's bytes are published, so a reader that has reached the end of
      // the member finds its record.
      registros_.push_back(atual_);
    }
    // Runs on the writer's thread without mu_ held, and does not wait for the read-back to check
    // the member.
    if (gravado_) gravado_(*b.membro);
    return {};
  }

  base::Result<> escreverCentral() {
    const std::uint64_t inicio = escritos_;
    std::string buf;
    // Only this thread appends to registros_, so it reads them without the lock.
    for (const auto& r : registros_) {
      buf += detail::central(r);
      if (buf.size() >= kCentralPorEscrita) {
        VB_TRY(gravar(bytes(buf)));
        buf.clear();
      }
    }
    VB_TRY(gravar(bytes(buf)));
    // The size is computed before this write adds to escritos_, so it covers the directory alone.
    return gravar(bytes(detail::fim(registros_.size(), inicio, escritos_ - inicio)));
  }

  base::Result<> publicar(bool completo) {
    // Must come before publicado_ moves, as the read-back may ask for the new bytes at once.
    VB_TRY(saida_.descarregar());
    naoPublicados_ = 0;
    {
      std::lock_guard lock(mu_);
      publicado_ = escritos_;
      completo_ = completo;
    }
    cvPublicado_.notify_all();
    return {};
  }

  // ---- the read-back's view ----

  base::Result<Publicado> esperar(std::uint64_t alem) override {
    std::unique_lock lock(mu_);
    // completo_ also ends a wait beyond the last byte, which no further publication would satisfy.
    cvPublicado_.wait(lock, [&] { return parando_ || completo_ || publicado_ > alem; });
    if (parando_) return base::fail(motivoDaParada());
    return Publicado{.bytes = publicado_, .completo = completo_};
  }

  std::optional<detail::Registro> registro(std::size_t i) override {
    std::lock_guard lock(mu_);
    if (i >= registros_.size()) return std::nullopt;
    // Returned as a copy, since the writer's next push_back may move the vector's elements.
    return registros_[i];
  }

  std::size_t registros() override {
    std::lock_guard lock(mu_);
    return registros_.size();
  }

  Saida& saida_;
  Leitor& releitura_;
  const int nivel_;
  const std::size_t bloco_;
  const Gravado gravado_;
  std::size_t orcamento_ = 0;

  // Guards the queues, the memory count, the flags, falha_, registros_ and the published position.
  // A block's contents are not under it: they belong to one stage at a time and change hands
  // through the queues and pronto.
  std::mutex mu_;
  std::condition_variable cvTrabalho_;           // workers: a block to compress
  std::condition_variable cvOrdem_;              // writer: the oldest block is compressed
  std::condition_variable cvEspaco_;             // reader: room for another block
  std::condition_variable cvPublicado_;          // read-back: more bytes to read
  std::deque<std::shared_ptr<Bloco>> ordem_;     // blocks not yet written, in archive order
  std::deque<std::shared_ptr<Bloco>> trabalho_;  // blocks not yet taken by a worker
  std::size_t emMemoria_ = 0;
  bool semMais_ = false;
  bool parando_ = false;
  std::optional<base::Error> falha_;
  std::vector<detail::Registro> registros_;
  std::uint64_t publicado_ = 0;
  bool completo_ = false;

  // The writer thread's own state.
  detail::Registro atual_;
  std::uint64_t escritos_ = 0;
  std::uint64_t naoPublicados_ = 0;

  // Declared last: they start once everything above exists, and parar() joins
  // them before anything above goes away.
  std::vector<std::thread> workers_;
  std::thread escritor_;
  std::thread verificador_;
};

Escritor::Escritor(Saida& saida, Leitor& releitura, Opcoes opcoes, Gravado gravado)
    : impl_(std::make_unique<Impl>(saida, releitura, opcoes, std::move(gravado))) {}

// Defaulted here, where Impl is complete, as unique_ptr requires. Without an earlier fechar it
// abandons the blocks still queued.
Escritor::~Escritor() = default;

base::Result<> Escritor::adicionar(const Membro& membro, Leitor& fonte) { return impl_->adicionar(membro, fonte); }

base::Result<> Escritor::fechar() { return impl_->fechar(); }

}  // namespace velmarin::zip
