#pragma once

// The update portal: asks whether a release newer than the running one exists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace velmarin::updater {

// A release as the update portal describes it.
struct Release {
  std::string version = {};
  std::optional<std::int64_t> versionCode = {};
  std::string notes = {};
  std::string pubDate = {};
  std::string url = {};  // where the installer is downloaded from
  bool validatesByCode = false;
  std::string signature = {};  // the whole minisign signature file; blank: not signed
};

// Whether the release's version is newer than `atual`.
[[nodiscard]] bool MaisNova(const Release& release, std::string_view atual);

// The update portal's base address: env VELMARIN_UPDATER_URL when set and not empty, else
// the build's setting.
[[nodiscard]] std::string UpdaterURL();

class Client;

// A client for the portal at `baseURL`, with a 45-second limit on each exchange.
[[nodiscard]] Client NewClient(std::string_view baseURL);

class Client {
 public:
  // The newest release for this system when it is newer than `atual`; nothing when the
  // portal has none newer.
  [[nodiscard]] base::Result<std::optional<Release>> Check(const base::Context& ctx, std::string_view atual) const;

 private:
  friend Client NewClient(std::string_view baseURL);
  Client(std::string base, base::HttpClient http) : base_(std::move(base)), http_(http) {}
  std::string base_;
  base::HttpClient http_;
};

}  // namespace velmarin::updater
