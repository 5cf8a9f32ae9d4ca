#include "platform/win/acl_trust.h"

// After windows.h, which it relies on.
#include <sddl.h>

namespace velmarin::platform::win {
namespace {

// How generic rights read on files and folders.
GENERIC_MAPPING kFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};

// The rights that let their holder change what the object is to the tool.
ACCESS_MASK forbidden(PathRole role) {
  constexpr ACCESS_MASK kChange = DELETE | WRITE_DAC | WRITE_OWNER;
  switch (role) {
    case PathRole::Tool:
      return kChange | FILE_WRITE_DATA | FILE_APPEND_DATA;
    case PathRole::ToolFolder:
      return kChange | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
    case PathRole::Above:
      return kChange | FILE_DELETE_CHILD;
  }
  return kChange;
}

bool isTrustedInstaller(PSID sid) {
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    return false;
  }
  const bool same = EqualSid(sid, installer) != FALSE;
  LocalFree(installer);
  return same;
}

bool trusted(PSID sid, PSID self) {
  return IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         isTrustedInstaller(sid) || (self != nullptr && EqualSid(sid, self));
}

// Entries that give no one anything by themselves: CREATOR OWNER and CREATOR GROUP only shape
// what new children inherit, and OWNER RIGHTS applies to the owner, which is judged apart.
bool placeholder(PSID sid) {
  return IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorGroupSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

}  // namespace

bool protectedBy(PSECURITY_DESCRIPTOR sd, PathRole role, PSID self) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr || !trusted(owner, self)) return false;

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  if (!present || dacl == nullptr) return false;  // no list at all: everyone may do everything

  const ACCESS_MASK watched = forbidden(role);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for children only
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both begin with the header, the mask and the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        ACCESS_MASK mask = allowed->Mask;
        MapGenericMask(&mask, &kFileMapping);
        PSID sid = &allowed->SidStart;
        if ((mask & watched) != 0 && !trusted(sid, self) && !placeholder(sid)) return false;
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        // Directory-service entries have no business on files: whoever they name, a grant counts.
        ACCESS_MASK mask = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry)->Mask;
        MapGenericMask(&mask, &kFileMapping);
        if ((mask & watched) != 0) return false;
        break;
      }
      default:
        break;  // deny and audit entries
    }
  }
  return true;
}

}  // namespace velmarin::platform::win
