// Icon files of ours opened by an independent reader, Python's Pillow as Debian ships it,
// and by the icon loader of this system, which leaves the reading to the icon's host.

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testkit/testkit.h"
#include "tray/icone.h"

namespace velmarin::tray {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Pillow's view of an icon file: the sizes it lists, then "x,y=r,g,b,a" for the given
// pixels of its largest image.
std::string pillow(const std::filesystem::path& ico, const std::string& pixels) {
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "print(' '.join(str(w) for w, h in sorted(im.info['sizes'])))\n"
      "im.size = (48, 48)\n"
      "im = im.convert('RGBA')\n"
      "for xy in sys.argv[2].split():\n"
      "    x, y = map(int, xy.split(','))\n"
      "    print(xy + '=' + ','.join(map(str, im.getpixel((x, y)))))\n";
  auto r = platform::RunCollecting({.program = kPython, .args = {"-c", script, ico.string(), pixels}});
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().text());
  return r ? r->output : "";
}

TEST(Pillow, ReadsOurIconFilesWithTheirSixSizesAndTheirPixels) {
  if (!std::filesystem::exists(kPython) || platform::RunCollecting({.program = kPython, .args = {"-c", "import PIL"}})
                                                   .value_or(platform::Collected{1, ""})
                                                   .exitCode != 0) {
    GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  }
  const testkit::TempDir dir;
  base::Result<Figuras> f = loadIcons(dir / "icones");
  ASSERT_TRUE(f) << f.error().text();
  for (const char* nome : {"idle.ico", "running.ico", "error.ico", "sync_00.ico", "sync_11.ico"}) {
    SCOPED_TRACE(nome);
    // The cloud's corner is empty; its middle is opaque.
    const std::string visto = pillow(dir / "icones" / nome, "0,0 24,30");
    EXPECT_TRUE(visto.starts_with("16 20 24 32 40 48\n0,0=0,0,0,0\n24,30=")) << visto;
    EXPECT_TRUE(visto.ends_with(",255")) << visto;
  }

  // A picture of known pixels: top half red, bottom half blue at half opacity. A reader
  // that sees it upside down, in the wrong byte order or without its alpha sees other values.
  platform::Imagem img{48, 48, {}};
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      const std::vector<std::uint8_t> p =
          y < 24 ? std::vector<std::uint8_t>{255, 0, 0, 255} : std::vector<std::uint8_t>{0, 0, 255, 128};
      img.rgba.insert(img.rgba.end(), p.begin(), p.end());
    }
  }
  std::vector<platform::Imagem> tamanhos;
  for (int n : kTamanhos) tamanhos.push_back(resize(img, n));
  testkit::writeFile(dir / "conhecido.ico", encodeICO(tamanhos));
  EXPECT_EQ(pillow(dir / "conhecido.ico", "0,0 47,23 0,24 47,47"),
            "16 20 24 32 40 48\n0,0=255,0,0,255\n47,23=255,0,0,255\n0,24=0,0,255,128\n47,47=0,0,255,128");
}

// The host would find a truncated file broken only when it shows it: the loader refuses it now.
TEST(CarregarIcone, ATruncatedFileDoesNotLoad) {
  const testkit::TempDir dir;
  const std::string ico = *cloudICO("icons/nuvem_erro.png");
  testkit::writeFile(dir / "cortado.ico", ico.substr(0, ico.size() - 10));
  testkit::writeFile(dir / "diretorio.ico", ico.substr(0, 20));
  EXPECT_FALSE(platform::CarregarIcone(dir / "cortado.ico"));
  EXPECT_FALSE(platform::CarregarIcone(dir / "diretorio.ico"));
}

}  // namespace
}  // namespace velmarin::tray
