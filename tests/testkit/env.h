#pragma once

// Reading and changing this process's environment, one implementation per system
// (the variables reach child processes and the platform layer either way).

#include <optional>
#include <string>

namespace velmarin::testkit::env {

[[nodiscard]] std::optional<std::string> get(const std::string& name);
// nullopt removes the variable.
void set(const std::string& name, const std::optional<std::string>& value);

}  // namespace velmarin::testkit::env
