/*
 * Defines the error that the header declares extern.
 */
#include "job/request.h"

namespace velmarin::job {

// Run leaves the day unmarked when it fails with this.
const base::Error ErrSemPasta = base::Error::Sentinel("sem pasta");

}  // namespace velmarin::job
