/*
 * Checks the tray's pictures at each stage: PNG to multi-size ICO bytes, one bitmap block,
 * scaling, GIF frames composed into full canvases, and the files that loadIcons writes and loads.
 * The early tests take hand-made pixels or GIF bytes through one function and compare exact bytes,
 * so rounding and row order count as behaviour. The later ones use the shipped pictures in a
 * temporary folder and compare names and sizes. The 26054-byte total worked out in the first test
 * is what the folder tests expect of each file.
 */
#include "tray/icone.h"

#include <gtest/gtest.h>

#include "gif_fixture.h"
#include "testkit/testkit.h"

namespace velmarin::tray {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Goes from the highest byte down, so each shift makes room for the next lower one: 68 04 gives 4,
// then 4 * 256 + 104 = 1128. The cast to unsigned char matters: a plain char of 0x80 or more could
// be negative and its sign bits would fill the upper part of the result.
std::uint32_t le(const std::string& b, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
  return v;
}

Imagem imagem(int largura, int altura, std::vector<std::uint8_t> rgba) {
  return Imagem{largura, altura, std::move(rgba)};
}

TEST(EncodeICO, SixSizesLaidOutAsTheShellReadsThem) {
  const std::optional<std::string> ico = cloudICO("icons/nuvem_azul.png");
  ASSERT_TRUE(ico.has_value());
  // 6 bytes of header, six entries of 16 and the blocks: 6 + 96 + 25952 = 26054. This asserts
  // rather than expects because the reads below index into the string without a check.
  ASSERT_EQ(ico->size(), 26054u);
  EXPECT_EQ(le(*ico, 0, 2), 0u);
  EXPECT_EQ(le(*ico, 2, 2), 1u);
  ASSERT_EQ(le(*ico, 4, 2), 6u);
  // Each block is 40 bytes of header, 4 bytes per pixel, and a one-bit mask whose rows are padded
  // to 4 bytes. Size 20: 40 + 1600 + 20 * 4 = 1720. Size 40 needs 5 mask bytes a row, padded to 8:
  // 40 + 6400 + 320 = 6760.
  const std::uint32_t blocos[] = {1128, 1720, 2440, 4264, 6760, 9640};
  // The first block follows the header and the six entries, 6 + 6 * 16. Adding each block's length
  // in turn proves that the blocks lie end to end, in the order of their entries.
  std::uint32_t inicio = 102;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(kTamanhos[i]);
    const std::size_t e = 6 + 16 * i;
    EXPECT_EQ(le(*ico, e, 1), static_cast<std::uint32_t>(kTamanhos[i]));
    EXPECT_EQ(le(*ico, e + 1, 1), static_cast<std::uint32_t>(kTamanhos[i]));
    EXPECT_EQ(le(*ico, e + 2, 2), 0u);
    EXPECT_EQ(le(*ico, e + 4, 2), 1u);
    EXPECT_EQ(le(*ico, e + 6, 2), 32u);
    EXPECT_EQ(le(*ico, e + 8, 4), blocos[i]);
    EXPECT_EQ(le(*ico, e + 12, 4), inicio);
    // The block's own header: twice the height (colour and mask), 32 bits, no compression.
    EXPECT_EQ(le(*ico, inicio, 4), 40u);
    EXPECT_EQ(le(*ico, inicio + 8, 4), 2u * kTamanhos[i]);
    EXPECT_EQ(le(*ico, inicio + 14, 2), 32u);
    EXPECT_EQ(le(*ico, inicio + 20, 4), blocos[i] - 40);
    inicio += blocos[i];
  }
}

TEST(DibIcon, RowsBottomUpInBlueGreenRedAlphaThenAZeroMask) {
  // Top row: red, green; bottom row: blue, half-transparent white.
  const std::string b = dibIcon(imagem(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}));
  // 16 bytes of colour and 8 of mask: each of the two mask rows needs only 2 bits but takes 4
  // bytes.
  ASSERT_EQ(b.size(), 40u + 4 * 2 * (2 + 1));
  // The blue and white row comes first because the rows are stored bottom up. The explicit length
  // is needed since the literal holds zero bytes, which would otherwise end the string.
  EXPECT_EQ(b.substr(40, 16), std::string("\xFF\x00\x00\xFF\xFF\xFF\xFF\x80\x00\x00\xFF\xFF\x00\xFF\x00\xFF", 16));
  EXPECT_EQ(b.substr(56), std::string(8, '\0'));
}

TEST(Resize, WeightsColoursByAlphaAndKeepsTransparencyTransparent) {
  struct Caso {
    const char* nome;
    Imagem fonte;
    int n;
    std::vector<std::uint8_t> esperado;
  };
  // Alpha is a plain average, colour an average weighted by alpha, and both are cut down, not
  // rounded. For red at 255 beside blue at 85 the weights add up to 340: red 255 * 255 / 340 =
  // 191, blue 255 * 85 / 340 = 63, alpha 340 / 2 = 170. With a total weight of zero the pixel is
  // all zeros.
  const Caso casos[] = {
      {"transparent stays transparent", imagem(2, 2, std::vector<std::uint8_t>(16, 0)), 1, {0, 0, 0, 0}},
      {"a transparent neighbour does not darken",
       imagem(2, 1, {200, 100, 50, 255, 0, 0, 0, 0}),
       1,
       {200, 100, 50, 127}},
      {"a half-transparent edge keeps its colour", imagem(2, 1, {0, 0, 0, 0, 40, 80, 120, 128}), 1, {40, 80, 120, 64}},
      {"colours mix by their alpha", imagem(2, 1, {255, 0, 0, 255, 0, 0, 255, 85}), 1, {191, 0, 63, 170}},
      {"a tall picture is squeezed to a square",
       imagem(2, 4, {255, 0, 0,   255, 255, 0, 0,   255, 255, 0, 0,   255, 255, 0, 0,   255,  //
                     0,   0, 255, 255, 0,   0, 255, 255, 0,   0, 255, 255, 0,   0, 255, 255}),
       2,
       {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const Imagem r = resize(c.fonte, c.n);
    EXPECT_EQ(r.largura, c.n);
    EXPECT_EQ(r.altura, c.n);
    EXPECT_EQ(r.rgba, c.esperado);
  }
}

// Each frame's canvas as letters: R, G, B for the opaque colours, . for transparent.
std::string letras(const Imagem& img) {
  std::string s;
  for (int y = 0; y < img.altura; ++y) {
    if (y > 0) s += '/';
    for (int x = 0; x < img.largura; ++x) {
      const std::uint8_t* p = &img.rgba[(y * img.largura + x) * 4];
      // Alpha is tested first, so whatever colour lies under a fully transparent pixel is ignored.
      // A blended or unexpected colour falls through to a question mark and fails the comparison
      // visibly.
      if (p[3] == 0)
        s += '.';
      else if (p[0] == 255 && p[1] == 0 && p[2] == 0)
        s += 'R';
      else if (p[0] == 0 && p[1] == 255 && p[2] == 0)
        s += 'G';
      else if (p[0] == 0 && p[1] == 0 && p[2] == 255)
        s += 'B';
      else
        s += '?';
    }
  }
  return s;
}

TEST(ComporQuadros, EachDisposalLeavesTheCanvasItsOwnWay) {
  const std::string bytes = teste::gif(4, 2,
                                       {
                                           // all red, kept (disposal 1), no delay given
                                           {0, 0, 4, 2, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
                                           // green over the middle, transparent below it; restore previous
                                           {1, 0, 2, 2, {1, 1, 3, 3}, 2, 3},
                                           // blue at the bottom left; restore background
                                           {0, 1, 2, 1, {2, 2}, 7, 2},
                                           // one transparent pixel, no disposal given
                                           {3, 0, 1, 1, {3}, 10, 0},
                                       });
  base::Result<platform::GIF> gif = platform::DecodificarGIF(bytes);
  ASSERT_TRUE(gif) << gif.error().text();
  ASSERT_EQ(gif->quadros.size(), 4u);
  EXPECT_EQ(gif->quadros[1].x, 1);
  EXPECT_EQ(gif->quadros[1].disposicao, 3);

  const Quadros q = comporQuadros(*gif);
  std::vector<std::string> telas;
  for (const Imagem& t : q.telas) telas.push_back(letras(t));
  // Each canvas is taken before its frame's disposal is applied. The green goes away before the
  // blue is drawn, bringing back the red; the blue's rectangle is then cleared to transparent, not
  // to red. The last frame's transparent pixel leaves the red beneath it, so only the cleared
  // corner shows.
  EXPECT_EQ(telas, (std::vector<std::string>{"RRRR/RRRR", "RGGR/RRRR", "RRRR/BBRR", "RRRR/..RR"}));
  // Delays in the file are hundredths of a second. None given becomes 100 ms and 2, which is 20
  // ms, is raised to 40 ms; 7 and 10 pass through as 70 and 100 ms.
  EXPECT_EQ(q.delays, (std::vector<std::chrono::milliseconds>{100ms, 40ms, 70ms, 100ms}));
}

TEST(ComporQuadros, AFramePartlyOutsideTheScreenIsClipped) {
  // The frame is two wide but starts at column 1 of a two-wide screen: its blue pixel lands there
  // and its green one would fall on column 2, outside. Column 0 is never drawn and stays
  // transparent.
  const std::string bytes = teste::gif(2, 1, {{1, 0, 2, 1, {2, 1}, 5, 2}});
  base::Result<platform::GIF> gif = platform::DecodificarGIF(bytes);
  ASSERT_TRUE(gif) << gif.error().text();
  EXPECT_EQ(letras(comporQuadros(*gif).telas.at(0)), ".B");
}

TEST(Decodificar, BrokenFilesAreErrors) {
  EXPECT_FALSE(platform::DecodificarGIF("GIF89a\x01"));
  EXPECT_FALSE(platform::DecodificarGIF("not a gif at all"));
  // The signature is right, so the refusal has to come from what follows it.
  EXPECT_FALSE(platform::DecodificarPNG("\x89PNG\r\n\x1a\n broken"));
  EXPECT_FALSE(icoDePNG("not a png"));
  EXPECT_FALSE(cloudICO("icons/nada.png"));
}

TEST(LoadIcons, WritesAndLoadsTheStillIconsAndEveryFrame) {
  const testkit::TempDir dir;
  // The parent folder "a" does not exist either, so loadIcons has to make the whole path.
  const fs::path pasta = dir / "a" / "velmarin-backup-icones";
  base::Result<Figuras> f = loadIcons(pasta);
  ASSERT_TRUE(f) << f.error().text();
  for (const char* k : {"idle", "running", "error"}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(f->icons.contains(k));
    EXPECT_EQ(f->icons.at(k).arquivo, pasta / (std::string(k) + ".ico"));
    EXPECT_EQ(fs::file_size(pasta / (std::string(k) + ".ico")), 26054u);
  }
  ASSERT_EQ(f->frames.size(), 12u) << "the shipped animation";
  EXPECT_EQ(f->delays, std::vector<std::chrono::milliseconds>(12, 80ms));
  for (std::size_t i = 0; i < f->frames.size(); ++i) {
    char nome[32];
    // Two digits, counted from zero: the twelve frames run from sync_00.ico to sync_11.ico.
    std::snprintf(nome, sizeof nome, "sync_%02zu.ico", i);
    EXPECT_EQ(f->frames[i].arquivo, pasta / nome);
    EXPECT_EQ(fs::file_size(pasta / nome), 26054u);
  }
  // The frames differ: the arrows turn.
  EXPECT_NE(testkit::readFile(pasta / "sync_00.ico"), testkit::readFile(pasta / "sync_01.ico"));

  // Every start writes them again over what an earlier start left.
  testkit::writeFile(pasta / "idle.ico", "stale");
  ASSERT_TRUE(loadIcons(pasta));
  EXPECT_EQ(fs::file_size(pasta / "idle.ico"), 26054u);
}

TEST(LoadIcons, AFolderThatCannotBeMadeFails) {
  const testkit::TempDir dir;
  // A regular file stands where a parent folder is needed, which fails whatever rights the user
  // running the test has.
  testkit::writeFile(dir / "arquivo", "");
  EXPECT_FALSE(loadIcons(dir / "arquivo" / "velmarin-backup-icones"));
}

TEST(CarregarIcone, AnEmptyOrMissingFileDoesNotLoad) {
  const testkit::TempDir dir;
  testkit::writeFile(dir / "vazio.ico", "");
  testkit::writeFile(dir / "bom.ico", *cloudICO("icons/nuvem_erro.png"));
  EXPECT_FALSE(platform::CarregarIcone(dir / "vazio.ico"));
  EXPECT_FALSE(platform::CarregarIcone(dir / "nenhum.ico"));
  // The good file shows that the two refusals above come from the files and not from a loader that
  // refuses everything.
  EXPECT_TRUE(platform::CarregarIcone(dir / "bom.ico"));
}

}  // namespace
}  // namespace velmarin::tray
