#pragma once
// The Tesseract engine on the system's English data (package tesseract-ocr-eng), started
// quietly; a failure to start fails the test that asked for it.

#include <gtest/gtest.h>

#include "core/tesseract.hpp"

namespace zelvane::testing {

inline constexpr const char* kSystemTessdata = "/usr/share/tesseract-ocr/5/tessdata";

inline SharedTesseract english_engine() {
    ::testing::internal::CaptureStdout();
    auto engine = init_tesseract(std::string(kSystemTessdata), "eng");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().message());
    return *engine;
}

}  // namespace zelvane::testing
