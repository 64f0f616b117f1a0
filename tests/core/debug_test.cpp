#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/debug.hpp"
#include "platform/exe_path.hpp"

using namespace zelvane;

namespace {

// Puts `input` on standard input for the life of the object (write end closed, so the
// reader meets end of input after it), then restores the original standard input.
class StdinFrom {
public:
    explicit StdinFrom(const std::string& input) {
        saved_ = ::dup(STDIN_FILENO);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    std::string rest() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int saved_ = -1;
};

RgbaBuffer small_image(uint8_t shade) {
    RgbaBuffer img;
    img.width = 4;
    img.height = 3;
    for (int i = 0; i < 12; ++i) img.pixels.insert(img.pixels.end(), {shade, 0, 0, 255});
    return img;
}

std::filesystem::path expected_file() { return platform::current_exe_path()->parent_path() / "debug-image.bmp"; }

}  // namespace

TEST(DebugImage, SavesBesideTheProgramPrintsAndDiscardsOneLine) {
    std::filesystem::remove(expected_file());
    StdinFrom in("typed text before Enter\nthe next line\n");

    ::testing::internal::CaptureStdout();
    auto r = debug_image(small_image(7));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message();

    EXPECT_EQ(out, "[debug] Preview image saved to " + expected_file().string() +
                       "\n[debug] Press any key to continue...\n");
    // Only the first line was taken.
    EXPECT_EQ(in.rest(), "the next line\n");

    std::ifstream f(expected_file(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 14u + 108 + 4 * 3 * 4);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[18], 4);   // width
    EXPECT_EQ(bytes[22], 3);   // height
    EXPECT_EQ(bytes[122 + 2], 7);  // red of the first stored pixel
}

TEST(DebugImage, ReturnsAtOnceAtEndOfInputAndReplacesTheFile) {
    StdinFrom in("");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(debug_image(small_image(1)));
    auto second = debug_image(small_image(200));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second);

    // The name is fixed, so the later image is the one left.
    std::ifstream f(expected_file(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 14u + 108 + 4 * 3 * 4);
    EXPECT_EQ(bytes[122 + 2], 200);
}
