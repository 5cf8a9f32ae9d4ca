#pragma once

// What a run of a routine needs, the step reporter through which every stage of
// the run logs its progress, and the error of a run without a destination folder.

#include <functional>
#include <string>

#include "base/error.h"

namespace velmarin::job {

// Receives one log text per call, in the order the steps happen. It may be
// called from more than one thread, one call at a time.
using Reporter = std::function<void(const std::string&)>;

// "sem pasta": the run had no destination folder. Recognise it with base::is().
extern const base::Error ErrSemPasta;

}  // namespace velmarin::job
