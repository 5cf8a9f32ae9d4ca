// The archive case that kills a packing process midway, which the Linux build makes with
// fork (artifact_posix.cpp): Windows has no fork (part of job_artifact_test).

#include <gtest/gtest.h>

#include "gerar_fixture.h"

namespace velmarin::job {
namespace {

TEST_F(GerarTest, TemporaryArchiveOfAKilledRunIsRemovedByTheNextRunOfTheRoutineAndNothingElse) {
  GTEST_SKIP() << "the packing process is killed midway in a child made by fork, which Windows does not have";
}

}  // namespace
}  // namespace velmarin::job
