#pragma once

// One desktop-mode process per logon session.

#include "base/error.h"

namespace velmarin::platform {

// "já existe uma instância do Velmarin Backup nesta sessão"; recognised by identity.
extern const base::Error ErrOutraInstancia;

// Takes the session's instance name for the rest of this process's life. Fails with
// ErrOutraInstancia when another process of this session holds it, or with the system's error.
[[nodiscard]] base::Result<> Acquire();

}  // namespace velmarin::platform
