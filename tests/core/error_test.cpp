/*
 * Checks how Error renders itself (display text, optional source error, debug form) and that a
 * payload attached to an error is released with it. It also checks the plain and debug number
 * formatting that debug forms such as Crop's rely on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/error.hpp"
#include "core/numfmt.hpp"

using zelvane::Error;

TEST(Error, MissingFileShowsTheOperatingSystemText) {
    std::error_code ec(ENOENT, std::generic_category());
    // from_errno must give exactly the generic category's text for the code, and its source
    // displays that same message again.
    Error e = Error::from_errno(ENOENT);
    EXPECT_EQ(e.display(), ec.message());
    EXPECT_EQ(e.display(), "No such file or directory");
    ASSERT_TRUE(e.source());
    EXPECT_EQ(e.source()->display(), e.message());
}

TEST(Error, FromNoneAndPoisonedLock) {
    Error none = Error::from_none();
    EXPECT_EQ(none.display(), "called unwrap() on None");
    ASSERT_TRUE(none.source());
    EXPECT_EQ(none.source()->display(), "called unwrap() on None");
    EXPECT_EQ(none.source()->debug(), "NoneError");

    Error poisoned = Error::poisoned_lock();
    EXPECT_EQ(poisoned.display(), "poisoned lock: another task failed inside");
    // Unlike from_none, which carries a NoneError source, a poisoned-lock error has no source at
    // all.
    EXPECT_FALSE(poisoned.source());
}

TEST(Error, DebugRenderingNamesMessageThenSource) {
    // The debug form quotes the message with its quotes and newlines escaped, then shows the
    // source as None or Some(name).
    EXPECT_EQ(Error("Failed to get stdin").debug(), R"(Error { message: "Failed to get stdin", source: None })");
    EXPECT_EQ(Error("a \"b\"\n").debug(), R"(Error { message: "a \"b\"\n", source: None })");
    EXPECT_EQ(Error::from_none().debug(), R"(Error { message: "called unwrap() on None", source: Some(NoneError) })");
}

TEST(Error, PayloadLivesAsLongAsTheError) {
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    {
        // The error takes over the only strong reference, so the watch expires exactly when e is
        // destroyed at the end of the block.
        Error e = Error::with_payload("sending on a closed channel", "SendError", std::move(payload));
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(e.display(), "sending on a closed channel");
    }
    EXPECT_TRUE(watch.expired());
}

TEST(NumberText, ShortestPlainDecimal) {
    struct Case { double v; const char* plain; const char* debug; };
    // Plain form drops ".0" on whole numbers while debug keeps it. Neither uses exponent notation,
    // so 1e21 is written out in full and 1.5e-7 as 0.00000015.
    const Case cases[] = {
        {5.0, "5", "5.0"},
        {12.5, "12.5", "12.5"},
        {0.1, "0.1", "0.1"},
        {0.25, "0.25", "0.25"},
        {46, "46", "46.0"},
        {14.000000000000002, "14.000000000000002", "14.000000000000002"},
        {7.299999999999997, "7.299999999999997", "7.299999999999997"},
        {1e21, "1000000000000000000000", "1000000000000000000000.0"},
        {1.5e-7, "0.00000015", "0.00000015"},
        {-3.75, "-3.75", "-3.75"},
        {0, "0", "0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvane::format_number(c.v), c.plain) << c.plain;
        EXPECT_EQ(zelvane::format_number_debug(c.v), c.debug) << c.debug;
    }
}
