#include "platform/host.h"

#include <string>

#include "platform/win/win32.h"

namespace velmarin::platform {

// The DNS host name of the machine (not the NetBIOS name), as reported to the portal.
std::string HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return win::narrow(name);
}

}  // namespace velmarin::platform
