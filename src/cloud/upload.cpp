// Upload of one file to object storage through its presigned address.

#include "cloud/upload.h"

#include <cctype>
#include <cerrno>

#include "base/http_client.h"
#include "base/text.h"

namespace velmarin::cloud {

namespace {

// "content-type" → "Content-Type": the first letter and each letter after a
// hyphen upper-cased, the rest lower-cased. A name with characters outside a
// header token is left as it is.
std::string canonicalHeader(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Each byte is widened to unsigned char first, because std::isalnum is undefined for negative
    // values. One unfit character returns the whole name untouched, so no half-converted name
    // comes out.
    if (u >= 0x80 || !(std::isalnum(u) || kTokenPunct.find(c) != kTokenPunct.npos)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

}  // namespace

int partCount(std::int64_t size, std::int64_t part) {
  // Adding part - 1 before the integer division rounds up: with 16 MiB parts, 40 MiB gives 3. A
  // size of 0 gives 0 here and is raised to 1 below. `part` must be above zero.
  std::int64_t parts = (size + part - 1) / part;
  return static_cast<int>(parts < 1 ? 1 : parts);
}

base::Result<std::size_t> partReader::read(std::span<char> buf) {
  file_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  auto got = static_cast<std::int64_t>(file_.gcount());
  // A short read at the end of the file sets eofbit and failbit but not badbit, so only a real
  // read failure ends here.
  if (file_.bad()) return base::fail("ler arquivo: falha de leitura");
  if (got == 0) return 0;

  std::int64_t before = sent_ / part_;
  sent_ += got;
  // The last part is usually shorter than the others, so division alone would miss it: 40 MiB sent
  // gives 40 / 16 = 2, while partCount gives 3.
  std::int64_t after = sent_ >= size_ ? partCount(size_, part_) : sent_ / part_;
  // One large read can cross several part boundaries, and each gets its own call, all with the
  // same sent_. next_ remembers the last part reported, so none is repeated if reading goes on
  // after size_ is reached.
  for (std::int64_t i = before + 1; i <= after; ++i) {
    if (i > next_ && on_) {
      next_ = static_cast<int>(i);
      on_(next_, partCount(size_, part_), sent_, size_);
    }
  }
  return static_cast<std::size_t>(got);
}

base::Result<> EnviarArquivo(const base::Context& ctx, const std::string& url,
                             const std::map<std::string, std::string>& cabecalhos, const std::filesystem::path& path,
                             const PartProgress& on) {
  // Cleared so that the message below cannot pick up a value left by an earlier call.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::fail(base::sysError("abrir", path, errno));
  file.seekg(0, std::ios::end);
  std::int64_t size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (!file || size < 0) return base::fail(base::sysError("medir", path, errno));
  if (size == 0) return base::fail("arquivo vazio");

  partReader reader(file, size, on);
  base::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  // The callback holds `reader` by reference, and `reader` refers to `file`, so both must stay
  // alive until send returns.
  req.body = base::HttpStream{.read = [&reader](std::span<char> buf) { return reader.read(buf); }, .length = size};
  // The answer is read to its end and thrown away.
  req.sink = [](std::string_view) -> base::Result<> { return {}; };

  std::map<std::string, std::string> headers;
  // Names that differ only in case collapse into one header. The map yields upper case first, so
  // the value under "content-type" replaces the one under "Content-Type".
  for (const auto& [name, value] : cabecalhos) headers.insert_or_assign(canonicalHeader(name), value);
  req.headers.assign(headers.begin(), headers.end());

  VB_TRY_ASSIGN(base::HttpResponse resp, base::HttpClient().send(ctx, req));
  if (resp.status >= 300) return base::fail("envio ao R2 recusado (HTTP " + std::to_string(resp.status) + ")");
  return {};
}

}  // namespace velmarin::cloud
