// Source layer and file source.
#include <gtest/gtest.h>

#include "stream_plugin/avi_source/sal_source.h"
#include "tests/avi_source/avi_test_files.h"

namespace {

TEST(SalFileSource, ReadsSkipsSeeksAndMeasures)
{
    std::vector<uint8_t> bytes(1000);
    // The pattern ties each value to its position: byte 3 is 21, and byte 100 is 700 modulo 256,
    // or 188.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7);
    avi_test_file f(bytes, "a b");
    SalSource* s = nullptr;
    ASSERT_EQ(SAL_Open(f.c_str(), &s, nullptr), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tag, SAL_TAG_FILE);
    EXPECT_EQ(SAL_Remaining(s), 1000);
    uint8_t b[16];
    EXPECT_EQ(SAL_Read(s, b, 4), 4);
    EXPECT_EQ(b[3], uint8_t(21));
    EXPECT_EQ(SAL_Read(s, nullptr, 96), 96); // a NULL destination skips
    EXPECT_EQ(SAL_ReadFull(s, b, 1), 1);
    EXPECT_EQ(b[0], uint8_t(100 * 7));
    // Seeking returns the new position. From 999 one byte is left, so a read of 16 is answered
    // with 1, and the next with 0 for the end.
    EXPECT_EQ(SAL_Seek(s, -1, SEEK_END), 999);
    EXPECT_EQ(SAL_Read(s, b, 16), 1);
    EXPECT_EQ(SAL_Remaining(s), 0);
    EXPECT_EQ(SAL_Read(s, b, 16), 0);
    EXPECT_EQ(SAL_Read(s, b, 0), 0);
    SAL_Close(s);

    // Opening at offset 990 of 1000 leaves 10 bytes to read.
    SalStart start = {990, 1};
    ASSERT_EQ(SAL_Open(f.c_str(), &s, &start), 0);
    EXPECT_EQ(SAL_Remaining(s), 10);
    SAL_Close(s);
}

TEST(SalFileSource, NameNeedsRoomForItsTerminator)
{
    avi_test_file f({1, 2, 3});
    SalSource* s = nullptr;
    ASSERT_EQ(SAL_Open(f.c_str(), &s, nullptr), 0);
    std::vector<char> name(f.path().size() + 1);
    // Room for the characters alone is refused with -1; the terminator needs one byte more.
    EXPECT_EQ(SAL_GetName(s, name.data(), int(f.path().size())), -1);
    EXPECT_EQ(SAL_GetName(s, name.data(), int(name.size())), 0);
    EXPECT_EQ(f.path(), name.data());
    SAL_Close(s);
}

TEST(SalSource, MissingFileAndBadObjectsAnswerMinusOne)
{
    SalSource* s = nullptr;
    EXPECT_EQ(SAL_Open("/nonexistent/clip.avi", &s, nullptr), -1);
    EXPECT_EQ(s, nullptr);
    // A bare object with nothing but a tag, so the calls must refuse it by the tag before they use
    // any data of a file source.
    SalSource other = {0x12345678u};
    char b[4];
    EXPECT_EQ(SAL_Read(&other, b, 4), -1);
    EXPECT_EQ(SAL_Read(nullptr, b, 4), -1);
    EXPECT_EQ(SAL_Seek(&other, 0, SEEK_SET), -1);
    EXPECT_EQ(SAL_Remaining(nullptr), -1);
    EXPECT_EQ(SAL_GetName(&other, b, 4), -1);
    SAL_Close(&other); // does nothing
    SAL_Close(nullptr);
}

TEST(SalSource, ErrorTexts)
{
    EXPECT_STREQ(sal_error_text(SAL_ERR_OPENING_FILE), "Error opening file");
    EXPECT_STREQ(sal_error_text(SAL_ERR_404_FILE_NOT_FOUND), "Error file not found ");
    EXPECT_STREQ(sal_error_text(SAL_ERR_PARSING_CONTENT_LEN), "Error parsing content length");
    // Codes without a text give a null pointer, which callers have to check before printing.
    EXPECT_EQ(sal_error_text(-1), nullptr);
    EXPECT_EQ(sal_error_text(-11), nullptr);
}

} // namespace
