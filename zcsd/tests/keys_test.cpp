/*
 * Tests KeyRing, which turns text of access-key:secret lines into a lookup by access key and can
 * load that text from a file. The first test feeds CRLF endings, a comment, a blank line, padding
 * and a missing final newline, then checks the lookups. The second checks that each malformed
 * input is refused with a message naming the bad line or saying there are no keys, and that the
 * message never repeats a secret. The third checks load on a missing path and on a directory.
 */
#include "glyphor/zcsd/keys.h"

#include <gtest/gtest.h>
#include <string>

using glyphor::zcsd::KeyRing;

namespace {

TEST(KeyRing, ReadsPairsAndSkipsCommentsAndBlanks) {
    auto ring = KeyRing::parse("# shipped keys\r\n"
                               "\n"
                               "  Kx8rYy4UhDo0Ze3Pr8 : Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0 \r\n"
                               "other:with:colons\n"
                               "last:no-final-newline");
    ASSERT_TRUE(ring) << ring.error().message;
    EXPECT_EQ(ring->size(), 3u);
    ASSERT_NE(ring->secretFor("Kx8rYy4UhDo0Ze3Pr8"), nullptr);
    // Spaces around both halves and the trailing CR are trimmed, so the secret compares equal
    // without them.
    EXPECT_EQ(*ring->secretFor("Kx8rYy4UhDo0Ze3Pr8"), "Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0");
    // Only the first colon splits the line, so the secret keeps any later colons.
    EXPECT_EQ(*ring->secretFor("other"), "with:colons");
    EXPECT_EQ(*ring->secretFor("last"), "no-final-newline");
    // A line starting with # is a comment, so its text never becomes a key.
    EXPECT_EQ(ring->secretFor("# shipped keys"), nullptr);
    EXPECT_EQ(ring->secretFor("unknown"), nullptr);
}

TEST(KeyRing, RefusesBrokenFilesNamingTheLineButNeverAKey) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    // Empty halves, a key with a space inside, and a repeated key are each refused; for the
    // repeat, the line reported is the second occurrence.
    const Case cases[] = {
        {"ak:topsecret\nno colon here\n", "line 2"},
        {"ak:\n", "line 1"},
        {":topsecret\n", "line 1"},
        {"a k:topsecret\n", "line 1"},
        {"ak:topsecret\nak:topsecret2\n", "line 2"},
        {"# only a comment\n\n", "no keys"},
        {"", "no keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto ring = KeyRing::parse(c.text);
        ASSERT_FALSE(ring);
        EXPECT_NE(ring.error().message.find(c.mentions), std::string::npos) << ring.error().message;
        // Where a case carries a secret, it contains topsecret, so this proves the message never
        // echoes it, even from the offending line.
        EXPECT_EQ(ring.error().message.find("topsecret"), std::string::npos);
    }
}

TEST(KeyRing, LoadRefusesWhatIsNotARegularFile) {
    auto ring = KeyRing::load("/nonexistent/zcsd-keys");
    ASSERT_FALSE(ring);
    EXPECT_NE(ring.error().message.find("/nonexistent/zcsd-keys"), std::string::npos);
    // A directory exists but is not a regular file, so it is refused too.
    EXPECT_FALSE(KeyRing::load("/tmp"));
}

} // namespace
