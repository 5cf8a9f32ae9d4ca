#include "secret/vault.h"

#include "platform/protect.h"

namespace velmarin::secret {

base::Result<Bytes> Protect(std::span<const std::uint8_t> plain) { return platform::ProtectMachine(plain); }

base::Result<Bytes> Unprotect(std::span<const std::uint8_t> blob) { return platform::UnprotectMachine(blob); }

base::Result<> Save(const std::string&) { return base::fail("cofre do token ainda não disponível"); }

base::Result<std::string> Load() { return std::string(); }

}  // namespace velmarin::secret
