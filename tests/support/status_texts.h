// Hosts print a library's own words for a status (its *_status_string), so
// every status has a text of its own, and a value outside the enumeration
// still gets one.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>

namespace vox_test {

template <typename Status>
void expect_own_text_per_status(const char* (*text)(Status), std::initializer_list<Status> statuses) {
    std::set<std::string> seen;
    for (const Status s : statuses) {
        ASSERT_NE(text(s), nullptr);
        EXPECT_STRNE(text(s), "unknown status") << s;
        EXPECT_TRUE(seen.insert(text(s)).second) << text(s);
    }
    EXPECT_STREQ(text(static_cast<Status>(-99)), "unknown status");
}

}  // namespace vox_test
