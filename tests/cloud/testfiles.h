#pragma once

// Test files of a given size whose bytes differ from block to block, so that a
// lost, repeated or reordered piece shows up in a comparison.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmarin::testfiles {

inline constexpr std::int64_t MiB = 1024 * 1024;

inline void makeFile(const std::filesystem::path& path, std::int64_t size) {
  constexpr std::int64_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream out(path, std::ios::binary);
  for (std::int64_t done = 0, index = 0; done < size; ++index) {
    // Stamp the block's number into its first bytes.
    for (int b = 0; b < 8; ++b) block[b] = static_cast<char>(index >> (8 * b));
    auto n = std::min(size - done, kBlock);
    out.write(block.data(), n);
    done += n;
  }
}

}  // namespace velmarin::testfiles
