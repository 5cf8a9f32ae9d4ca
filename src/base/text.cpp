/*
 * Trims and lower-cases text by fixed ASCII rules, and turns failed system calls into errors
 * naming the operation, path and reason.
 */
#include "base/text.h"

#include <algorithm>

namespace velmarin::base {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// Unlike std::tolower, this ignores the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last non-blank is 3, so the length is 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

Error sysError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return sysError(op, path, std::error_code(errnum, std::generic_category()));
}

Error sysError(std::string_view op, const std::filesystem::path& path, std::error_code ec) {
  // u8string gives char8_t units, which are copied one by one into a char string below.
  const auto u8 = path.u8string();
  return Error(std::string(op) + " " + std::string(u8.begin(), u8.end()) + ": " + ec.message());
}

}  // namespace velmarin::base
