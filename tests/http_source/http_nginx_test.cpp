// The HTTP source against nginx serving muxer files from a temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_plugin/avi_source/http_source.h"
#include "stream_plugin/avi_source/sal_source.h"
#include "tests/avi_source/avi_test_files.h"
#include "tests/http_source/http_test_server.h"

namespace {

// Each test runs with its own folder, clip and server. A fatal failure or a skip in SetUp keeps
// the test body from running, so the bodies can use the server without checking it again.
class HttpNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        clip_ = avi_test_mux({}, avi_test_streams(250, 3000, 25, 300));
        ASSERT_FALSE(clip_.empty());
        folder_.write("clip.avi", clip_);
        nginx_ = std::make_unique<nginx_server>(folder_.path());
        if (!nginx_->running()) GTEST_SKIP() << nginx_->why();
    }

    // Reads from the current position in pieces of up to piece bytes and appends only the r bytes
    // each call returned, so a short last piece adds no padding. Zero and a negative result both
    // end the loop: a read error shows up only as fewer bytes than the caller compares with.
    std::vector<uint8_t> read_all(SalSource* s, int piece)
    {
        std::vector<uint8_t> out, b(static_cast<size_t>(piece));
        for (int r; (r = SAL_ReadFull(s, b.data(), piece)) > 0;)
            out.insert(out.end(), b.begin(), b.begin() + r);
        return out;
    }

    // Declared before nginx_, so it is destroyed after it: the server object goes while its folder
    // still exists.
    temp_folder folder_;
    std::vector<uint8_t> clip_;
    std::unique_ptr<nginx_server> nginx_;
};

TEST_F(HttpNginx, ReadsTheWholeFileAsTheFileSourceDoes)
{
    for (const char* query : {"", "?buffer=16", "?buffer=4096&timeout=20000"}) {
        SCOPED_TRACE(query);
        SalSource* s = nullptr;
        ASSERT_EQ(SAL_Open((nginx_->url("clip.avi") + query).c_str(), &s, nullptr), 0);
        EXPECT_EQ(read_all(s, 7000), clip_);
        EXPECT_EQ(SAL_Remaining(s), 0);
        SAL_Close(s);
    }
}

TEST_F(HttpNginx, StartOffsetsAndSeeksGiveTheBytesThere)
{
    SalStart start = {int64_t(clip_.size() / 2), 1};
    SalSource* s = nullptr;
    ASSERT_EQ(SAL_Open(nginx_->url("clip.avi?buffer=64").c_str(), &s, &start), 0);
    std::vector<uint8_t> rest = read_all(s, 5000);
    EXPECT_EQ(rest, std::vector<uint8_t>(clip_.begin() + long(start.offset), clip_.end()));
    // Back and forth over the file, inside and outside the ring.
    const int64_t size = int64_t(clip_.size());
    // The first seek leaves from the end of the file, where read_all stopped. At size - 1 only one
    // byte remains, so want is min(600, 1) = 1; going from 30000 to 29000 steps back 1600 bytes,
    // since 600 were read in between.
    for (int64_t at : {int64_t(0), size - 1, int64_t(100), int64_t(30000), int64_t(29000), size / 3,
                       size / 3 + 40000, int64_t(12)}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(SAL_Seek(s, at, SEEK_SET), at);
        uint8_t b[600];
        int want = int(std::min<int64_t>(sizeof b, size - at));
        ASSERT_EQ(SAL_ReadFull(s, b, int(sizeof b)), want);
        EXPECT_EQ(std::vector<uint8_t>(b, b + want),
                  std::vector<uint8_t>(clip_.begin() + long(at), clip_.begin() + long(at + want)));
    }
    SAL_Close(s);
}

// A failed open must return the code, name it on stderr and leave the pointer null, so there is
// nothing to close.
TEST_F(HttpNginx, AMissingFileGivesFileNotFound)
{
    SalSource* s = nullptr;
    testing::internal::CaptureStderr();
    int rv = SAL_Open(nginx_->url("missing.avi").c_str(), &s, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rv, SAL_ERR_404_FILE_NOT_FOUND);
    EXPECT_NE(err.find("yelt_open: SAL_ERR_404_FILE_NOT_FOUND\n"), std::string::npos);
    EXPECT_EQ(s, nullptr);
}

} // namespace
