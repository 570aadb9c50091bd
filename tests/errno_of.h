#pragma once
// The errno a failing operation reports, for tests of system failures.

#include <gtest/gtest.h>

#include <system_error>

namespace qfdl::test {

// The errno kept by the system failure that `operation` raises, or 0.
template <typename F>
int errno_of(F&& operation) {
    try {
        operation();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().category(), std::generic_category());
        return e.code().value();
    }
    return 0;
}

}  // namespace qfdl::test
