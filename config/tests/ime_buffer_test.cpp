/*
 * Tests CIMEBuffer through its IIMEBuffer interface. It starts empty, keeps its own copy of narrow
 * or UTF-16 text together with the terminator, keeps its text when set from its own data, and
 * empties again on empty or null text.
 */
#include "glyphor/config/ime_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace glyphor::config {
namespace {

TEST(CIMEBuffer, HoldsCopiesWithTheirTerminator) {
    std::unique_ptr<IIMEBuffer> buffer = std::make_unique<CIMEBuffer>();
    auto& concrete = static_cast<CIMEBuffer&>(*buffer);
    // This is a non-null sentinel, so the check below shows that GetData writes nullptr rather
    // than leaving the pointer untouched.
    const void* data = reinterpret_cast<const void*>(1);
    EXPECT_EQ(buffer->GetData(&data), platform::kSOk);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(buffer->GetData(nullptr), platform::kEInvalidArg);

    std::string narrow = "proxy.example:8080";
    ASSERT_EQ(buffer->SetTextA(narrow.c_str()), platform::kSOk);
    narrow[0] = 'X'; // the buffer holds a copy
    ASSERT_EQ(buffer->GetData(&data), platform::kSOk);
    EXPECT_STREQ(static_cast<const char*>(data), "proxy.example:8080");
    // The 18 characters plus the terminating NUL give 19 bytes.
    EXPECT_EQ(concrete.size(), 19u);

    ASSERT_EQ(buffer->SetTextW(u"\u4e2d\u6587"), platform::kSOk);
    ASSERT_EQ(buffer->GetData(&data), platform::kSOk);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(data)), u"\u4e2d\u6587");
    // Two UTF-16 units plus the terminator, at two bytes each, give 6 bytes.
    EXPECT_EQ(concrete.size(), 6u);

    // Setting the buffer's own text again must not read freed memory.
    ASSERT_EQ(buffer->SetTextW(static_cast<const char16_t*>(data)), platform::kSOk);
    ASSERT_EQ(buffer->GetData(&data), platform::kSOk);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(data)), u"\u4e2d\u6587");

    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has one element type. Each pass first sets "x", so every way of clearing starts from a
    // non-empty buffer.
    for (auto clear : {+[](IIMEBuffer& b) { return b.SetTextA(""); },
                       +[](IIMEBuffer& b) { return b.SetTextW(u""); },
                       +[](IIMEBuffer& b) { return b.SetTextA(nullptr); }}) {
        ASSERT_EQ(buffer->SetTextA("x"), platform::kSOk);
        EXPECT_EQ(clear(*buffer), platform::kSOk);
        ASSERT_EQ(buffer->GetData(&data), platform::kSOk);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(concrete.size(), 0u);
    }
}

} // namespace
} // namespace glyphor::config
