// Upload of a file in one PUT with per-part progress.

#include "cloud/upload.h"

#include <gtest/gtest.h>

#include <mutex>

#include "peer.h"
#include "testfiles.h"
#include "testkit/testkit.h"

namespace velmarin::cloud {
namespace {

using namespace std::chrono_literals;
using testfiles::MiB;

// Tests the upload at two levels. partReader is read directly from a file with small part and
// piece sizes, which makes the exact progress sequence predictable. EnviarArquivo then sends to a
// loopback Peer whose handler records the headers and body size of each PUT, so a test can see
// what went over the wire, or that nothing did. The Report type carries the expected and actual
// progress calls in the first group; the second passes no callback.
struct Report {
  int part, parts;
  std::int64_t sent, size;
  bool operator==(const Report&) const = default;
};

// Lets GoogleTest print a readable list when two report sequences differ.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "(" << r.part << "," << r.parts << "," << r.sent << "," << r.size << ")";
}

std::filesystem::path makeFile(const testkit::TempDir& dir, const std::string& name, std::int64_t size) {
  auto path = dir / name;
  testfiles::makeFile(path, size);
  return path;
}

// `sent` is the running total after the read that passed the boundary. With 30 bytes, parts of 10
// and pieces of 7 the totals run 7, 14, 21, 28, 30, so the parts are reported at 14, 21 and 30. A
// single 64-byte read of 25 bytes passes every boundary at once and still gives three reports,
// each with 25.
TEST(PartReader, ReportsEachPartOnceInOrderWhateverThePieceSize) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::int64_t size, part;
    std::size_t piece;
    std::vector<Report> want;
  } cases[] = {
      {"40 MiB in 32 KiB pieces",
       40 * MiB,
       16 * MiB,
       32 * 1024,
       {{1, 3, 16 * MiB, 40 * MiB}, {2, 3, 32 * MiB, 40 * MiB}, {3, 3, 40 * MiB, 40 * MiB}}},
      {"one piece crossing several parts", 25, 10, 64, {{1, 3, 25, 25}, {2, 3, 25, 25}, {3, 3, 25, 25}}},
      {"pieces that overrun a boundary", 30, 10, 7, {{1, 3, 14, 30}, {2, 3, 21, 30}, {3, 3, 30, 30}}},
      {"exact multiple", 20, 10, 10, {{1, 2, 10, 20}, {2, 2, 20, 20}}},
  };
  for (const auto& c : cases) {
    auto path = makeFile(dir, "f", c.size);
    std::ifstream file(path, std::ios::binary);
    std::vector<Report> got;
    partReader reader(
        file, c.size,
        [&](int part, int parts, std::int64_t sent, std::int64_t size) {
          got.push_back({part, parts, sent, size});
        },
        c.part);
    std::vector<char> buf(c.piece);
    std::int64_t total = 0;
    for (;;) {
      auto n = reader.read(buf);
      ASSERT_TRUE(n) << c.name;
      // A read of zero bytes marks the end of the file; a failure is a separate outcome, caught by
      // the ASSERT above.
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
    }
    EXPECT_EQ(total, c.size) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PartReader, WorksWithoutACallback) {
  testkit::TempDir dir;
  auto path = makeFile(dir, "f", 100);
  std::ifstream file(path, std::ios::binary);
  partReader reader(file, 100, nullptr, 10);
  std::vector<char> buf(64);
  EXPECT_EQ(reader.read(buf).value_or(0), 64u);
  EXPECT_EQ(reader.read(buf).value_or(0), 36u);
  // The fallback is 1 because 0 is the expected value here: with 0 as fallback a failed read would
  // pass as the end of the file.
  EXPECT_EQ(reader.read(buf).value_or(1), 0u);
}

// Headers as the storage received them, names as sent.
struct Storage {
  testpeer::Peer peer;
  std::mutex mu;
  std::vector<testpeer::Headers> puts;
  std::vector<std::size_t> sizes;

  Storage() {
    peer.server.Put("/obj", [this](const testpeer::Request& req, testpeer::Response& res) {
      // The handler runs on the peer's connection thread, so the lock guards both vectors. They
      // grow together, so one index names the same request in each. The peer calls the handler
      // before it writes the answer, so a client that has the answer finds its request recorded.
      std::lock_guard lock(mu);
      puts.push_back(req.headers);
      sizes.push_back(req.body.size());
      res.set_content(std::string(100000, 'r'), "application/xml");  // a body to be read and dropped
    });
  }
};

TEST(EnviarArquivo, HeadersInCanonicalFormAndOneContentLength) {
  testkit::TempDir dir;
  Storage storage;
  auto path = makeFile(dir, "f.zip", 10);
  std::map<std::string, std::string> cabecalhos{{"content-type", "application/zip"},
                                                {"x-amz-meta-ROTINA", "r1"},
                                                {"Content-Length", "999"},
                                                {"transfer-encoding", "chunked"}};
  // The peer matches the path without its query, so the "?sig=abc" of a signed address still
  // reaches the handler for "/obj".
  auto ok = EnviarArquivo(base::Context::Background(), storage.peer.url("/obj?sig=abc"), cabecalhos, path, nullptr);
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(storage.puts.size(), 1u);
  const auto& h = storage.puts[0];
  std::vector<std::string> names;
  // Lookups in Headers ignore case and could not tell "content-type" from "Content-Type". The
  // names are copied into a plain list so that the checks below compare their exact spelling.
  for (const auto& [name, value] : h) names.push_back(name);
  EXPECT_EQ(h.count("Content-Length"), 1u);
  EXPECT_EQ(h.find("Content-Length")->second, "10");
  EXPECT_EQ(storage.sizes[0], 10u);
  EXPECT_NE(std::ranges::find(names, "Content-Type"), names.end());
  EXPECT_NE(std::ranges::find(names, "X-Amz-Meta-Rotina"), names.end());
  // Covers the header given in the map, which must be dropped, and ones an HTTP library might add
  // by itself.
  for (const char* absent : {"Transfer-Encoding", "Authorization", "Accept", "Expect", "User-Agent"}) {
    EXPECT_EQ(h.count(absent), 0u) << absent;
  }
}

// An empty file and a missing one both end in an error before a request is made, which the empty
// `puts` at the end proves for the two calls together. The missing file's error must name its
// path, so that a user can tell which file it was.
TEST(EnviarArquivo, LocalFailuresSendNothing) {
  testkit::TempDir dir;
  Storage storage;
  auto empty = makeFile(dir, "vazio.zip", 0);
  auto ctx = base::Context::Background();

  auto r = EnviarArquivo(ctx, storage.peer.url("/obj"), {}, empty, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "arquivo vazio");

  auto missing = dir / "nao-existe.zip";
  r = EnviarArquivo(ctx, storage.peer.url("/obj"), {}, missing, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(missing.string()), std::string::npos) << r.error().text();
  EXPECT_TRUE(storage.puts.empty());
}

}  // namespace
}  // namespace velmarin::cloud
