// Plugin ids, list texts and parameter routing of the player manager.
#include <cstring>
#include <string>

#include "tests/orvana_player/player_fixture.h"

namespace {

// Opens one player for all tests on four streams: video and video2 share a single ren instance,
// type=xac goes to dec, whose pcm output feeds that same ren instance, and text ends at the NULL
// renderer.
class ParamsTest : public PlayerTest {
protected:
    // A renderer for video (fed twice: two video streams) and a decoder whose output it
    // also takes, plus a stream nothing takes.
    void SetUp() override
    {
        PlayerTest::SetUp();
        dec_ = &make("dec", "decoder");
        // The decoder takes type=xac and names pcm as its output, which is the format the second
        // rule of ren accepts.
        dec_->on_query({"type=xac", "pcm", 0, scripted::query_rule::registered_only});
        ren_ = &make("ren", "renderer");
        ren_->on_query({"video", OV_QUERY_RENDERS});
        ren_->on_query({"pcm", OV_QUERY_RENDERS, 0, scripted::query_rule::instance_only});
        ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(dec_->descriptor()));
        ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(ren_->descriptor()));
        ASSERT_EQ(0, open("video&type=xac&text&video2"));
        // at(0) throws when no instance exists, so a failed setup shows up here and not as a bad
        // pointer in a test.
        ren_id_ = scripted::plugin_id("ren", ren_->instances().at(0));
        dec_id_ = scripted::plugin_id("dec", dec_->instances().at(0));
    }

    scripted::scripted_player* dec_ = nullptr;
    scripted::scripted_player* ren_ = nullptr;
    std::string ren_id_, dec_id_;
};

TEST_F(ParamsTest, ListTexts)
{
    const std::string all = list(PLUGIN_LIST);
    // The list follows the streams, and ren appears once although three formats feed it.
    EXPECT_EQ(0u, all.find(ren_id_ + ",cl=renderer&" + dec_id_ + ",cl=decoder&NULL renderer["));
    // Compares the last position of the text with the position it must have at the very end, so
    // this checks the ending of the list.
    EXPECT_EQ(all.size() - strlen(",cl=undefined"), all.rfind(",cl=undefined"));
    // A list of one class holds bare ids without the class text, and the NULL renderer is not
    // among the renderers.
    EXPECT_EQ(ren_id_, list(RENDERER_LIST));
    EXPECT_EQ(dec_id_, list(DECODER_LIST));
    EXPECT_EQ("error " + std::to_string(OV_INVALID_PARAMS), list(OUTPUT_LIST));
    EXPECT_EQ("error " + std::to_string(OV_INVALID_PARAMS), list(7));
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_list(&player_, RENDERER_LIST, nullptr));
}

TEST_F(ParamsTest, ListOfNothingIsRefused)
{
    // Destroys the players made in SetUp, so dec_ and ren_ must not be used in the rest of this
    // test.
    reset();
    add_renderer("ren", "video");
    ASSERT_EQ(0, open("video&text"));
    // An empty result is an error and not an empty string.
    EXPECT_EQ("error " + std::to_string(OV_INVALID_PARAMS), list(DECODER_LIST));
    EXPECT_NE(std::string::npos, log_.find("nothing found in active list"));
}

TEST_F(ParamsTest, IdsNameLiveInstancesOnly)
{
    // Keeps the brackets: everything from the opening one to the end of the id.
    const std::string addr = ren_id_.substr(ren_id_.find('['));
    ren_->set_get_param("astats", std::vector<uint8_t>(16, 1));
    struct row {
        std::string id;
        int rv;
    };
    // A name has to match together with the complete address, and text after the closing bracket
    // is ignored. If addr were "[0x12ab]", the row that shortens it would ask for "ren[0x12a]",
    // and the last row for "ren[00x12ab]". The row with dec pairs a real address with the wrong
    // name.
    const row rows[] = {
        {ren_id_, 0},
        {ren_id_ + "trailing", 0},
        {"ren", OV_NO_PLUGIN},
        {"ren[]", OV_NO_PLUGIN},
        {"ren[", OV_NO_PLUGIN},
        {"ren]0x1[", OV_NO_PLUGIN},
        {"dec" + addr, OV_NO_PLUGIN},
        {"ren[0x1]", OV_NO_PLUGIN},
        {"ren[" + addr.substr(1, addr.size() - 3) + "]", OV_NO_PLUGIN},
        {"ren[0" + addr.substr(1), OV_NO_PLUGIN},
    };
    for (const row& r : rows) {
        // The size is both input and output, so it starts fresh for each row.
        int size = 16;
        uint8_t value[16] = {};
        EXPECT_EQ(r.rv, ovplayer_get_param(&player_, r.id.c_str(), "astats", value, &size)) << r.id;
    }
    // After the player closed, the same id names nothing.
    ovplayer_close(&player_);
    // opened_ is still true, so TearDown will close this player a second time.
    int size = 16;
    uint8_t value[16];
    EXPECT_EQ(OV_NO_PLUGIN, ovplayer_get_param(&player_, ren_id_.c_str(), "astats", value, &size));
}

TEST_F(ParamsTest, InputsJoinsTheFormatsFeedingAnInstance)
{
    // Joined in stream order, with pcm in the place of the stream that dec decodes. The text
    // stream does not appear because the NULL renderer takes it.
    const std::string text = "video&pcm&video2";
    int size = -1;
    // With a null value pointer the call only measures. The size that went in, here -1, does not
    // matter.
    ASSERT_EQ(0, ovplayer_get_param(&player_, ren_id_.c_str(), "inputs", nullptr, &size));
    EXPECT_EQ(static_cast<int>(text.size()), size);

    // Exactly enough room, and too little: nothing is written past what was given.
    struct row {
        int room;
        int rv;
        std::string got;
    };
    // The text has 16 characters, so a room of 17 just fits it with its terminator. A room of 16
    // keeps 15 characters, and a room of 7 keeps the six of "video&". The size that comes back
    // counts characters without the terminator, also when the text was cut.
    const row rows[] = {
        {static_cast<int>(text.size()) + 1, 0, text},
        {static_cast<int>(text.size()) + 9, 0, text},
        {static_cast<int>(text.size()), OV_BUFFER_FULL, text.substr(0, text.size() - 1)},
        {7, OV_BUFFER_FULL, "video&"},
        {1, OV_BUFFER_FULL, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.room);
        // Eight extra bytes behind the given room act as a guard: one that is no longer # was
        // written out of bounds.
        std::vector<char> block(static_cast<size_t>(r.room) + 8, '#');
        int sz = r.room;
        EXPECT_EQ(r.rv, ovplayer_get_param(&player_, ren_id_.c_str(), "inputs", block.data(), &sz));
        EXPECT_EQ(r.got, std::string(block.data()));
        EXPECT_EQ(static_cast<int>(r.got.size()), sz);
        for (size_t i = static_cast<size_t>(r.room); i < block.size(); i++)
            ASSERT_EQ('#', block[i]) << "byte " << i << " written";
    }

    size = 0;
    ASSERT_EQ(0, ovplayer_get_param(&player_, dec_id_.c_str(), "inputs", nullptr, &size));
    EXPECT_EQ(static_cast<int>(strlen("type=xac")), size);
    // With a value pointer there must be room for at least the terminator, so a size of 0 is
    // refused.
    int zero = 0;
    char one[1];
    EXPECT_EQ(OV_INVALID_PARAMS,
              ovplayer_get_param(&player_, ren_id_.c_str(), "inputs", one, &zero));
    // Two ids joined with & are refused for this parameter, although other text after an id is
    // ignored.
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_get_param(&player_, (ren_id_ + "&" + dec_id_).c_str(),
                                                    "inputs", nullptr, &size));
    EXPECT_EQ(OV_INVALID_PARAMS,
              ovplayer_get_param(&player_, ren_id_.c_str(), "inputs", nullptr, nullptr));
    EXPECT_EQ(OV_NO_PLUGIN, ovplayer_get_param(&player_, "ren[]", "inputs", nullptr, &size));
}

TEST_F(ParamsTest, ParametersGoToTheNamedInstance)
{
    ren_->set_get_param("playtime", {1, 2, 3, 4, 5, 6, 7, 8});
    int64_t playtime = 0;
    int size = 8;
    ASSERT_EQ(0, ovplayer_get_param(&player_, ren_id_.c_str(), "playtime", &playtime, &size));
    // The byte at the lowest address is 1 and ends up as the lowest byte of the number, which
    // holds on a little-endian machine.
    EXPECT_EQ(0x0807060504030201, playtime);
    auto gets = ren_->calls_of("get_param");
    ASSERT_EQ(1u, gets.size());
    // The call has to reach the instance named in the id, with nothing sent to the decoder.
    EXPECT_EQ(ren_->instances()[0], gets[0].instance);
    EXPECT_TRUE(dec_->calls_of("get_param").empty());

    int v = 7;
    EXPECT_EQ(0, ovplayer_set_param(&player_, dec_id_.c_str(), "quality", &v, 4));
    auto sets = dec_->calls_of("set_param");
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ("quality", sets[0].text);
    EXPECT_EQ(4, sets[0].size);
    dec_->set_param_answer(OV_NOT_SUPPORTED);
    // The answer of the plugin comes back to the caller unchanged.
    EXPECT_EQ(OV_NOT_SUPPORTED, ovplayer_set_param(&player_, dec_id_.c_str(), "quality", &v, 4));

    // The NULL renderer has neither slot.
    std::string all = list(PLUGIN_LIST);
    size_t at = all.find("NULL renderer[");
    // Cuts the id out of the list, from its name up to and including the closing bracket.
    std::string null_id = all.substr(at, all.find(']', at) - at + 1);
    // The id is valid, so the result is OV_INVALID_PARAMS for the empty slot and not OV_NO_PLUGIN.
    EXPECT_EQ(OV_INVALID_PARAMS,
              ovplayer_get_param(&player_, null_id.c_str(), "playtime", &playtime, &size));
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_set_param(&player_, null_id.c_str(), "loglevel", &v, 4));
}

TEST_F(ParamsTest, InstanceWithoutGetParamIsRefused)
{
    // A fresh fixture is needed because the renderer from SetUp does have get_param. ren_ and dec_
    // dangle from here on.
    reset();
    auto& r = make("bare", "renderer");
    r.on_query({"video", OV_QUERY_RENDERS});
    r.without_get_param();
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(r.descriptor()));
    ASSERT_EQ(0, open("video"));
    int64_t value = 0;
    int size = 8;
    std::string id = scripted::plugin_id("bare", r.instances().at(0));
    EXPECT_EQ(OV_INVALID_PARAMS,
              ovplayer_get_param(&player_, id.c_str(), "playtime", &value, &size));
    EXPECT_NE(std::string::npos, log_.find("get_param not set for plugin"));
}

TEST_F(ParamsTest, LoglevelIsBroadcastToEveryInstanceWithSetParam)
{
    int level = 4;
    // A null id addresses all instances. The NULL renderer has no set_param and is passed over
    // without failing the call.
    EXPECT_EQ(0, ovplayer_set_param(&player_, nullptr, "loglevel", &level, 4));
    // One call per instance, not per stream, although ren serves two video streams and the decoder
    // output.
    EXPECT_EQ(1u, ren_->calls_of("set_param").size());
    EXPECT_EQ(1u, dec_->calls_of("set_param").size());
    EXPECT_EQ(std::vector<uint8_t>({4, 0, 0, 0}), dec_->calls_of("set_param")[0].data);

    // The first failure ends the broadcast: ren (stream 0) answers before dec (stream 1).
    ren_->set_param_answer(OV_ERROR);
    EXPECT_EQ(OV_ERROR, ovplayer_set_param(&player_, nullptr, "loglevel", &level, 4));
    // Still the call from the first broadcast, because the second one ended at ren.
    EXPECT_EQ(1u, dec_->calls_of("set_param").size());

    // Only a named instance can get this parameter. Without an id it is refused before any plugin
    // is called, so the count of ren stays at the two broadcasts above.
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_set_param(&player_, nullptr, "volume", &level, 4));
    EXPECT_EQ(2u, ren_->calls_of("set_param").size());
}

} // namespace
