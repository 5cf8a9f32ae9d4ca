/*
 * Defines the shared error values for a missing service and one already running.
 */
#include "platform/service_manager.h"

namespace velmarin::platform {

const base::Error ErrServiceDoesNotExist = base::Error::Sentinel("o serviço não existe");
const base::Error ErrServiceAlreadyRunning = base::Error::Sentinel("o serviço já está em execução");

}  // namespace velmarin::platform
