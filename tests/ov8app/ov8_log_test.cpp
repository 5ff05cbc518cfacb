// The log file set up from the registry: the level from the command keywords, the dated
// file with its first lines, the record formats and levels, and the folders that cannot
// be used.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win_registry.h"
#include "tests/ov8app/player_fixture.h"

namespace {

namespace fs = std::filesystem;

// True when s has the shape of pattern: '9' stands for any digit, the rest for itself.
bool shaped(const std::string& s, const std::string& pattern)
{
    if (s.size() != pattern.size()) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (pattern[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != pattern[i]) return false;
    return true;
}

// True when text holds message as a record: behind a time of day and "::".
bool has_record(const std::string& text, const std::string& message)
{
    for (size_t at = text.find("::" + message); at != std::string::npos;
         at = text.find("::" + message, at + 1))
        if (at >= 12 && shaped(text.substr(at - 12, 12), "99:99:99.999")) return true;
    return false;
}

class LogTest : public PlayerTest {
protected:
    void set_registry(const std::string& log_dir, const std::string& command)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, OV8P_REGISTRY_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "logDir", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(log_dir.c_str()),
                                 static_cast<DWORD>(log_dir.size() + 1)),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "controlCommandStr", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>(command.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::vector<fs::path> log_files(const std::string& folder)
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }
    static std::string read(const fs::path& p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(LogTest, KeywordsGiveTheLevel)
{
    struct {
        const char* command;
        int level;
    } cases[] = {
        {"DebugLog", 3}, {"x templog y", 3}, {"errorlog tracelog", 4},
        {"INFOLOG", 2},  {"errorlog", 1},    {"nothing here", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ov8p_loglevel.store(0);
        ov8p_log_level_from_cmd(c.command);
        EXPECT_EQ(ov8p_loglevel.load(), c.level);
    }
    // No keyword leaves an earlier level alone.
    ov8p_loglevel.store(2);
    ov8p_log_level_from_cmd("none");
    EXPECT_EQ(ov8p_loglevel.load(), 2);
}

TEST_F(LogTest, SetUpStartsADatedFileAndRecordsGoIntoIt)
{
    std::string folder = dir_ + "/logs/deeper"; // created on the way, without a trailing '/'
    set_registry(folder, "xx DebugLog");
    ov8p_log_setup();
    EXPECT_EQ(ov8p_loglevel.load(), 3);
    std::vector<fs::path> files = log_files(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_TRUE(shaped(name, "9999-99-99-99h99m99s-ov8.log")) << name;
    EXPECT_EQ(files[0].string(), ov8p_log_file_name());

    zel_log_debug("debug %d\n", 42);
    zel_log_trace("too detailed\n");
    zel_util_assert("x == y", "file.cpp", 12);
    std::string text = read(files[0]);
    std::string stamp = name.substr(0, name.size() - std::strlen("-ov8.log"));
    std::string head = "LogStarted: " + stamp + "\nLog level:3, ZELLOG_DEBUG\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    std::string rest = text.substr(head.size());
    EXPECT_TRUE(shaped(rest.substr(0, 12), "99:99:99.999")) << rest;
    const std::string first = "::zel_mem: hdr version:2.2.1.3 lib version:2020103\n\n";
    EXPECT_EQ(rest.compare(12, first.size(), first), 0) << rest;
    EXPECT_TRUE(has_record(rest, "debug 42\n")) << rest;
    EXPECT_EQ(rest.find("too detailed"), std::string::npos);
    EXPECT_NE(
        rest.find(
            "\n[assertion failed]:\n    file: file.cpp\n    line: 12\n    Expression: x == y\n\n"),
        std::string::npos);
}

TEST_F(LogTest, ErrorLevelKeepsAssertionsAndDropsDebugRecords)
{
    std::string folder = dir_ + "/logs/";
    set_registry(folder, "errorlog");
    ov8p_log_setup();
    std::vector<fs::path> files = log_files(folder);
    ASSERT_EQ(files.size(), 1u);
    zel_log_debug("debug record\n");
    zel_log_error("error record\n");
    zel_util_assert("p", "f.cpp", 1);
    std::string text = read(files[0]);
    EXPECT_NE(text.find("Log level:1, ZELLOG_ERROR\n"), std::string::npos);
    EXPECT_EQ(text.find("debug record"), std::string::npos);
    EXPECT_EQ(text.find("zel_mem: hdr"), std::string::npos);
    EXPECT_TRUE(has_record(text, "error record\n"));
    EXPECT_NE(text.find("Expression: p\n"), std::string::npos);
}

// What a program's own hooks were handed, by level.
std::string g_program_records;

int program_log(void*, int level, const char* format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    g_program_records += std::to_string(level) + ":" + text;
    return 0;
}

int program_assert(void*, const char* expression, const char*, int)
{
    g_program_records += std::string("assert:") + expression + "\n";
    return 0;
}

// The log file's hooks take the place of a program's own, which goes on getting every record
// at every level, whatever the file's level; a program without hooks gets nothing more.
TEST_F(LogTest, AProgramsOwnHooksKeepEveryRecordBesideTheFile)
{
    for (bool program_hooks : {true, false}) {
        SCOPED_TRACE(program_hooks);
        g_program_records.clear();
        zel_log_set_hook(program_hooks ? program_log : nullptr, nullptr);
        zel_util_set_assert_callback(program_hooks ? program_assert : nullptr, nullptr);
        const std::string folder = dir_ + (program_hooks ? "/with" : "/without");
        set_registry(folder, "errorlog");
        ov8p_log_setup();
        ASSERT_EQ(zel_log_get_hook(nullptr), ov8p_log_cb);
        testing::internal::CaptureStderr();
        zel_log_trace("trace record\n");
        zel_log_error("error record\n");
        zel_util_assert("q", "f.cpp", 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(g_program_records,
                  program_hooks ? "4:trace record\n1:error record\nassert:q\n" : "");
        std::vector<fs::path> files = log_files(folder);
        ASSERT_EQ(files.size(), 1u);
        const std::string text = read(files[0]);
        EXPECT_TRUE(has_record(text, "error record\n")) << text;
        EXPECT_EQ(text.find("trace record"), std::string::npos) << text;
        EXPECT_NE(text.find("Expression: q\n"), std::string::npos) << text;
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
    }
}

TEST_F(LogTest, NothingIsWrittenWithoutALevelOrAUsableFolder)
{
    // No key at all: no new file name. (The name of an earlier set-up stays.)
    std::string before = ov8p_log_file_name();
    ov8p_log_setup();
    EXPECT_EQ(ov8p_log_file_name(), before);
    // Level 0: the folder is made, no file in it.
    std::string folder = dir_ + "/quiet";
    set_registry(folder, "no keywords");
    ov8p_log_setup();
    EXPECT_EQ(ov8p_loglevel.load(), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(log_files(folder).empty());
    // A folder that cannot be made (a file stands in its way): skipped, the play goes on.
    std::ofstream(dir_ + "/blocker") << "x";
    set_registry(dir_ + "/blocker/logs", "tracelog");
    ov8p_log_setup();
    EXPECT_EQ(ov8p_log_file_name(), before);
    EXPECT_FALSE(fs::exists(dir_ + "/blocker/logs"));
    start_playing();
    stop_and_wait();
    EXPECT_EQ(ev_.done_count(), 1);
    p_ = nullptr;
}

TEST_F(LogTest, APlayerStartWritesTheWrappersRecords)
{
    std::string folder = dir_ + "/play-logs";
    set_registry(folder, "tracelog");
    start_playing();
    stop_and_wait();
    p_ = nullptr;
    std::vector<fs::path> files = log_files(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string text = read(files[0]);
    EXPECT_NE(text.find("Log level:4, ZELLOG_TRACE\n"), std::string::npos);
    EXPECT_NE(text.find("::Calling Orvana_Open...\n"), std::string::npos);
    EXPECT_NE(
        text.find("::ov8p_req_comp: reason:3(PLAY_CB), ovrv:OV_OK, info:(null) flags=0:0x0\n"),
        std::string::npos);
    EXPECT_NE(text.find("::ov8_player:update_time1=1234\n"), std::string::npos);
}

TEST_F(LogTest, ACreateThatFailsHasSetUpTheLogAllTheSame)
{
    std::string folder = dir_ + "/refused";
    set_registry(folder, "infolog");
    ov8p* p = nullptr;
    EXPECT_EQ(ov8p_create("rtsp://127.0.0.1/x", "", player_events::on_done, &ev_, nullptr, nullptr,
                          0, &p),
              -2);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(log_files(folder).size(), 1u);
    EXPECT_TRUE(fake.calls().empty());
}

// The MQ6 decoder's bad-frames statistics follow the log folder, also at level 0, and go
// nowhere once no folder can be used.
TEST_F(LogTest, TheLogFolderIsWhereTheMq6DecoderWritesItsBadFrames)
{
    std::string folder = dir_ + "/stats";
    set_registry(folder, "no keywords");
    ov8p_log_setup();
    EXPECT_EQ(fake.mq6_log_folder(), folder + "/");
    std::ofstream(dir_ + "/blocker") << "x";
    set_registry(dir_ + "/blocker/logs", "tracelog");
    ov8p_log_setup();
    EXPECT_EQ(fake.mq6_log_folder(), "");
}

TEST_F(LogTest, TimeOfDayIsUtcWithMilliseconds)
{
    // A zone five hours ahead of UTC: the record keeps the UTC hour.
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "XYZ-05", 1);
    tzset();
    char buf[80];
    std::string t = log_timestamp(buf, sizeof(buf));
    ASSERT_TRUE(shaped(t, "99:99:99.999")) << t;
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int hour = std::stoi(t.substr(0, 2));
    struct tm local;
    localtime_r(&now, &local);
    // The hour may have turned between the two readings.
    EXPECT_TRUE(hour == utc.tm_hour || (hour + 1) % 24 == utc.tm_hour) << t;
    EXPECT_NE(local.tm_hour, utc.tm_hour);
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
