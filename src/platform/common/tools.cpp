/*
 * Finds the backup tools on disk by expanding path patterns and taking the last regular file in
 * text order. expand walks a pattern one element at a time and uses matchElement for names with a
 * star. FindGbak tries the instance candidates first, in their given order, and falls back to the
 * patterns.
 */
#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/tools.h"

namespace velmarin::platform {
namespace fs = std::filesystem;
namespace {

// "*" matches any run of characters (possibly none); every other character matches itself.
bool matchElement(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; its place is kept so that a later mismatch can return to
      // it.
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // The last star takes one more character and matching resumes after it. With a*c against
      // abc, c fails on b, the star takes b, and c then matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The existing paths that match the pattern, element by element.
std::vector<fs::path> expand(const std::string& pattern) {
  fs::path whole(pattern);
  std::vector<fs::path> found{whole.root_path()};
  for (const fs::path& element : whole.relative_path()) {
    const std::string text = element.string();
    std::vector<fs::path> next;
    for (const fs::path& base : found) {
      if (text.find('*') == std::string::npos) {
        // Joined without looking at the disk; the filter at the end drops paths that do not exist.
        next.push_back(base / element);
        continue;
      }
      std::error_code ec;
      // With an error code instead of exceptions, a folder that cannot be read ends only its own
      // loop and the other bases are still searched.
      for (fs::directory_iterator it(base.empty() ? fs::path(".") : base, ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (matchElement(text, name)) next.push_back(base / name);
      }
    }
    found = std::move(next);
  }
  std::erase_if(found, [](const fs::path& p) {
    std::error_code ec;
    return !fs::exists(p, ec);
  });
  return found;
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string newestMatch(const std::vector<std::string>& patterns) {
  std::vector<std::string> matches;
  for (const std::string& pattern : patterns) {
    if (pattern.empty() || pattern.front() == '\\') continue;
    for (const fs::path& p : expand(pattern)) matches.push_back(p.string());
  }
  // Matches of all patterns are sorted together as text and tried from the end, so a path with 17
  // is tried before the same path with 16.
  std::sort(matches.begin(), matches.end());
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    // A folder can match a pattern too, so it is passed over here.
    if (isRegularFile(*it)) return *it;
  }
  return "";
}

std::string FindGbak(const ToolSearch& where) {
  for (const std::string& candidate : where.gbakInstance) {
    if (isRegularFile(candidate)) return candidate;
  }
  return newestMatch(where.gbakPatterns);
}

std::string FindPgDump(const ToolSearch& where) { return newestMatch(where.pgDumpPatterns); }

std::string FindGbak() { return FindGbak(SystemToolSearch()); }

std::string FindPgDump() { return FindPgDump(SystemToolSearch()); }

}  // namespace velmarin::platform
