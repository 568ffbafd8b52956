// The fixture of the end-to-end tests: a scratch folder of their own, and
// keepgen run in it.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/harness.h"

class KeepgenTest : public ::testing::Test {
protected:
    // Runs keepgen with `arguments` in the scratch folder (unless the
    // options name another).
    RunResult run(const std::vector<std::string>& arguments, RunOptions options = {}) {
        if (options.folder.empty()) options.folder = scratch.path();
        return run_keepgen(arguments, options);
    }
    std::string path(const std::string& name) const { return scratch / name; }

    ScratchFolder scratch;
};
