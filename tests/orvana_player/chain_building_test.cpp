// Building player chains from a data format: reuse of instances, the NULL renderer for
// streams nothing takes, failures and what they report.
#include <string>

#include "tests/orvana_player/player_fixture.h"

namespace {

// The one format that links decoder and renderer: the decoder scripts below answer with it, and
// renderer rules holding "type=pcm" match it because a rule's text may sit anywhere in the format.
const char* pcm = "media=audio,type=pcm,sr=8000,nc=1";

// Supplies the plugin pair for tests that need a full decoder-to-renderer chain; the other tests
// script their own plugins.
class ChainTest : public PlayerTest {
protected:
    // A decoder turning compressed audio into PCM, and a renderer that takes video when
    // asked as a registered plugin and PCM when its instance is asked.
    void video_and_audio_plugins()
    {
        decoder_ = &make("dec", "decoder");
        // A query rule holds the text to match, the answer, the input index and who may be asked.
        // A decoder answers with its output format, here PCM, where a renderer answers
        // OV_QUERY_RENDERS.
        decoder_->on_query({"type=xac", pcm, 0, scripted::query_rule::registered_only});
        decoder_->forward_inputs(true);
        // The last argument is the number of inputs. Two are needed because the rules below answer
        // with input 0 for video and input 1 for PCM; an index outside the count makes the open
        // fail.
        renderer_ = &make("ren", "renderer+decoder", 2);
        renderer_->on_query({"media=video", OV_QUERY_RENDERS, 0});
        // Limiting this rule to instances means PCM can only land on a renderer that is already
        // open for video. Without that limit, a second instance could take the audio and reuse
        // would go unproven.
        renderer_->on_query({"type=pcm", OV_QUERY_RENDERS, 1, scripted::query_rule::instance_only});
        ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(decoder_->descriptor()));
        ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(renderer_->descriptor()));
    }

    // Both stay null until video_and_audio_plugins() has run, so only tests that call it may use
    // them.
    scripted::scripted_player* decoder_ = nullptr;
    scripted::scripted_player* renderer_ = nullptr;
};

// Follows two streams through one renderer: video opens it on input 0, compressed audio opens the
// decoder, and the decoder's PCM is then offered to the live renderer instance, which takes it on
// input 1.
TEST_F(ChainTest, DecodedAudioGoesToTheRendererThatServesVideo)
{
    video_and_audio_plugins();
    const std::string video = "media=video,type=MQ62,w=320,h=240";
    const std::string audio = "media=audio,type=xac,sr=8000,nc=1";
    ASSERT_EQ(0, open(video + "&" + audio));
    // With every stream taken there is no INFO_CB, just the final OPEN_CB carrying the result.
    EXPECT_EQ((std::vector<int>{OPEN_CB}), reasons_of(reports_));
    EXPECT_EQ(0, reports_[0].rv);

    ASSERT_EQ(1, renderer_->live_instances());
    ASSERT_EQ(1, decoder_->live_instances());
    void* ren = renderer_->instances()[0];
    void* dec = decoder_->instances()[0];
    auto opens = renderer_->calls_of("open");
    ASSERT_EQ(2u, opens.size());
    EXPECT_EQ(video, opens[0].text);
    EXPECT_EQ(pcm, opens[1].text);
    EXPECT_EQ(ren, opens[1].instance) << "the PCM is opened on the instance serving video";
    EXPECT_EQ(1u, decoder_->calls_of("set_output").size());

    const std::string ren_id = scripted::plugin_id("ren", ren);
    const std::string dec_id = scripted::plugin_id("dec", dec);
    EXPECT_EQ(ren_id, list(RENDERER_LIST)) << "listed once";
    // The renderer shows up here as well because its class is "renderer+decoder".
    EXPECT_EQ(ren_id + "&" + dec_id, list(DECODER_LIST));
    EXPECT_EQ(ren_id + ",cl=renderer+decoder&" + dec_id + ",cl=decoder", list(PLUGIN_LIST));

    const std::string both = video + "&" + pcm;
    int size = 0;
    // A null buffer with size 0 asks for the length alone. The value returned leaves out the
    // terminator, so the buffer below is made one byte larger.
    ASSERT_EQ(0, ovplayer_get_param(&player_, ren_id.c_str(), "inputs", nullptr, &size));
    EXPECT_EQ(static_cast<int>(both.size()), size);
    // The non-zero filler makes a missing terminator visible: the comparison would then read one
    // extra 0x7f character and fail.
    std::string block(static_cast<size_t>(size) + 1, '\x7f');
    size = static_cast<int>(block.size());
    ASSERT_EQ(0, ovplayer_get_param(&player_, ren_id.c_str(), "inputs", block.data(), &size));
    EXPECT_EQ(static_cast<int>(both.size()), size);
    EXPECT_STREQ(both.c_str(), block.c_str());
    size = 0;
    // The decoder's input is the compressed format it was opened with, not the PCM it passes on.
    ASSERT_EQ(0, ovplayer_get_param(&player_, dec_id.c_str(), "inputs", nullptr, &size));
    EXPECT_EQ(static_cast<int>(audio.size()), size);

    // Entries of each stream reach the chain's inputs: video at input 0, decoded audio at
    // input 1 of the same instance.
    attach(2);
    play();
    // put() takes the stream, the entry flags and the data. The differing bytes 1 and 2 show which
    // stream each renderer input was fed from.
    put(0, 0, {1});
    put(1, 0, {2});
    EXPECT_EQ(0, update());
    auto in = renderer_->inputs();
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(0, in[0].input);
    EXPECT_EQ(std::vector<uint8_t>{1}, in[0].data);
    EXPECT_EQ(1, in[1].input);
    EXPECT_EQ(std::vector<uint8_t>{2}, in[1].data);

    ovplayer_close(&player_);
    opened_ = false;
    EXPECT_EQ(0, renderer_->live_instances());
    EXPECT_EQ(0, decoder_->live_instances());
    // Two opens are matched by a single close, since the close belongs to the instance and not to
    // each of its inputs.
    EXPECT_EQ(1u, renderer_->calls_of("close").size()) << "a reused instance closes once";
    EXPECT_EQ(CLOSE_CB, reports_.back().reason);
}

TEST_F(ChainTest, ReuseIsTriedBeforeRegisteredPluginsAndLaterStreamsGoOn)
{
    auto& ren = make("ren", "renderer");
    // The rule "video" matches video1, video2 and video3 alike, so either plugin could serve all
    // the streams and only the order of asking decides.
    ren.on_query({"video", OV_QUERY_RENDERS});
    // add_renderer() registers as well as creates, which puts "other" ahead of "ren" even though
    // "ren" was made first.
    auto& other = add_renderer("other", "video");
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(ren.descriptor()));
    // "other" was registered first, so it takes the first video; the second video is then
    // taken by the "other" instance again before any registered plugin is asked.
    ASSERT_EQ(0, open("video1&video2&video3"));
    EXPECT_EQ(1, other.live_instances());
    EXPECT_EQ(0, ren.live_instances());
    EXPECT_EQ(3u, other.calls_of("open").size());
    attach(3);
    play();
    for (int s = 0; s < 3; s++) put(s, 0, {static_cast<uint8_t>(s)});
    EXPECT_EQ(0, update());
    EXPECT_EQ(3u, other.inputs().size()) << "each stream has its own output node";
}

TEST_F(ChainTest, StreamNothingTakesGoesToTheNullRenderer)
{
    auto& ren = add_renderer("ren", "media=video");
    ASSERT_EQ(0, open("media=video,type=MQ62&media=text,type=subtitles"));
    ASSERT_EQ(2u, reports_.size());
    EXPECT_EQ(INFO_CB, reports_[0].reason);
    // A partly successful open counts as success: the result is 0, and the CB_ERROR flag alone
    // marks the report as a problem.
    EXPECT_EQ(0, reports_[0].rv);
    EXPECT_EQ(CB_ERROR, reports_[0].flags);
    // rfind() with position 0 can only match at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(0u, reports_[0].info.rfind("Not all streams could be setup: ", 0))
        << reports_[0].info;
    EXPECT_EQ(OPEN_CB, reports_[1].reason);
    EXPECT_EQ(0, reports_[1].rv);
    EXPECT_EQ(std::string::npos, list(RENDERER_LIST).find("NULL renderer"));
    EXPECT_NE(std::string::npos, list(PLUGIN_LIST).find("NULL renderer["));
    EXPECT_NE(std::string::npos, list(PLUGIN_LIST).find(",cl=undefined"));

    // The NULL renderer consumes entries and is done once it saw the end of its stream;
    // the whole update is done once the video input is done too.
    attach(2);
    play();
    // Stream 0 never gets an entry, so its input sees only null updates and reports done from
    // them. From then on the text stream alone decides the result of update().
    ren.set_input_handler(
        [](const scripted::call& c) { return c.type == OV_INPUT_NULL_UPDATE ? OV_DONE : 0; });
    put(1, 0, {9});
    EXPECT_EQ(0, update());
    // The entry has left the buffer although no plugin wanted it, so an unused stream does not
    // pile up data.
    EXPECT_EQ(0, zel_buffer_entry_count(buf_, 1));
    EXPECT_EQ(0, update()) << "no end of stream yet on the text stream";
    // The update that consumes the end entry still returns 0; the finished state shows in the
    // result of the update after it.
    put(1, OV_ENTRY_EOF, {});
    EXPECT_EQ(0, update());
    EXPECT_EQ(OV_DONE, update());
    put(1, 0, {9});
    EXPECT_EQ(0, update()) << "data after the end clears the flag";
    EXPECT_EQ(0, update());
}

TEST_F(ChainTest, NoStreamTakenFailsTheOpen)
{
    auto& ren = add_renderer("ren", "media=video");
    EXPECT_EQ(OV_NO_PLUGIN, open("media=audio,type=xac&media=text"));
    // The report order matters to callers: the reason comes first, then the close of the player,
    // and OPEN_CB last with the final result.
    ASSERT_EQ((std::vector<int>{INFO_CB, CLOSE_CB, OPEN_CB}), reasons_of(reports_));
    EXPECT_EQ(OV_NO_PLUGIN, reports_[0].rv);
    EXPECT_EQ(CB_ERROR, reports_[0].flags);
    // Each stream is named by its media and type values. The second has no type, so it reads just
    // "text"; a stream without media is called "stream".
    EXPECT_EQ(
        "No streams could be setup (OV_NO_PLUGIN): audio xac has no decoder, text has no decoder",
        reports_[0].info);
    EXPECT_EQ(OV_NO_PLUGIN, reports_[2].rv);
    EXPECT_EQ(0, ren.live_instances());
    EXPECT_EQ(nullptr, player_.active.head) << "the player was closed";
}

// "dec" accepts the audio but its output leads nowhere, so it is closed again and the stream goes
// to the NULL renderer. Having accepted, it ends the search: "dec2" is not tried on the same
// format.
TEST_F(ChainTest, DecoderWhoseOutputNothingTakesIsRemoved)
{
    auto& dec = make("dec", "decoder");
    dec.on_query({"type=xac", "media=audio,type=nothing-takes-this"});
    auto& dec2 = make("dec2", "decoder");
    dec2.on_query({"type=xac", pcm});
    auto& ren = add_renderer("ren", "media=video");
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(dec.descriptor()));
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(dec2.descriptor()));
    ASSERT_EQ(0, open("media=video&media=audio,type=xac"));
    EXPECT_EQ(1u, dec.calls_of("close").size());
    EXPECT_EQ(0, dec.live_instances());
    // The query texts are checked, not their number, because "dec2" may rightly be asked about the
    // output format of "dec".
    for (const scripted::call& q : dec2.calls_of("query"))
        EXPECT_EQ(std::string::npos, q.text.find("type=xac")) << "the next plugin is not asked";
    EXPECT_EQ(INFO_CB, reports_[0].reason);
    EXPECT_EQ(0u, reports_[0].info.rfind("Not all streams could be setup: ", 0))
        << reports_[0].info;
    EXPECT_EQ(std::string::npos, list(PLUGIN_LIST).find("dec["));
    EXPECT_EQ(1, ren.live_instances());
}

TEST_F(ChainTest, BadDataFormats)
{
    std::string many;
    // Every part ends in a separator, so appending "media=video" gives 5001 streams of which 5000
    // fail: 3 named and 4997 counted. Used alone, the trailing separator adds an empty stream, so
    // 5001 fail: 3 named and 4998 counted.
    for (int i = 0; i < 5000; i++) many += "media=unknown,type=zz&";
    struct row {
        const char* what;
        std::string format;
        int rv;
        const char* info;
        // Empty parts count as streams, so "&" makes two. The number is compared only for rows
        // that open successfully, as a failed open leaves no streams to walk.
        int streams;
    };
    // One taken stream is enough for success, so each row expecting 0 includes a plain
    // "media=video", and the rows without one expect OV_NO_PLUGIN.
    const row rows[] = {
        {"empty text", "", OV_NO_PLUGIN,
         "No streams could be setup (OV_NO_PLUGIN): stream has no decoder", 1},
        {"only a separator", "&", OV_NO_PLUGIN,
         "No streams could be setup (OV_NO_PLUGIN): stream has no decoder, stream has no decoder",
         2},
        {"empty description between", "media=video&&media=video", 0,
         "Not all streams could be setup: stream has no decoder", 3},
        {"trailing separator", "media=video&", 0,
         "Not all streams could be setup: stream has no decoder", 2},
        {"missing media=", "type=MQ62,w=1", OV_NO_PLUGIN,
         "No streams could be setup (OV_NO_PLUGIN): stream MQ62 has no decoder", 1},
        {"unknown type", "media=video&media=smell,type=rose", 0,
         "Not all streams could be setup: smell rose has no decoder", 2},
        // The text names the first few and counts the rest.
        {"thousands of parts", many + "media=video", 0,
         "Not all streams could be setup: unknown zz has no decoder, unknown zz has no decoder, "
         "unknown zz has no "
         "decoder and 4997 more",
         5001},
        {"thousands of parts, none taken", many, OV_NO_PLUGIN,
         "No streams could be setup (OV_NO_PLUGIN): unknown zz has no decoder, unknown zz has no "
         "decoder, unknown zz "
         "has no decoder and 4998 more",
         5001},
        // A format no device or decoder can use is refused before any plugin is offered it.
        {"audio of 0 channels", "media=video&media=audio,type=pcm,nc=0,sr=8000", 0,
         "Not all streams could be setup: audio pcm has 0 channels", 2},
        {"audio of rate 0", "media=video&cf=OVRTP|media=audio,type=1280,nc=2,sr=0", 0,
         "Not all streams could be setup: audio 1280 has a sample rate of 0", 2},
        {"picture too wide", "media=video,type=MQ70,w=2147483647,h=64&media=video", 0,
         "Not all streams could be setup: video MQ70 has a picture of 2147483647 x 64", 2},
        {"picture of height 0", "media=video&media=video,type=MQ70,w=64,h=0,presh=48", 0,
         "Not all streams could be setup: video MQ70 has a picture of 64 x 0", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Registered anew for each row because the end of the loop frees all plugins;
        // plugins_.back() below is this row's renderer.
        add_renderer("ren", "media=video");
        reports_.clear();
        EXPECT_EQ(r.rv, open(r.format));
        ASSERT_FALSE(reports_.empty());
        EXPECT_EQ(INFO_CB, reports_[0].reason);
        EXPECT_EQ(r.info, reports_[0].info);
        EXPECT_EQ(OPEN_CB, reports_.back().reason);
        EXPECT_EQ(r.rv, reports_.back().rv);
        EXPECT_NE(std::string::npos, log_.find("given to the NULL renderer"));
        // Cleared so that the next row cannot pass on this row's message.
        log_.clear();
        if (r.rv == 0) {
            int streams = 0;
            for (ov_stream_node* sn = player_.active.head; sn; sn = sn->next) streams++;
            EXPECT_EQ(r.streams, streams);
            int outputs = 0;
            for (ov_output_node* o = player_.outputs.head; o; o = o->next) outputs++;
            // Every stream has one output node, whether it ends at the shared renderer instance or
            // at the NULL renderer.
            EXPECT_EQ(r.streams, outputs);
        }
        ovplayer_close(&player_);
        opened_ = false;
        // Checked before the plugins are freed, so a leftover instance is noticed while its plugin
        // is still registered.
        EXPECT_EQ(0, plugins_.back()->live_instances());
        OrvanaFreePlayerPlugins();
    }
}

TEST_F(ChainTest, OpenWithoutPluginsOrFormatIsRefused)
{
    EXPECT_EQ(OV_INVALID_PARAMS, open("media=video"));
    // Refused before anything was built, hence no CLOSE_CB ahead of the OPEN_CB.
    ASSERT_EQ((std::vector<int>{OPEN_CB}), reasons_of(reports_));
    EXPECT_EQ(OV_INVALID_PARAMS, reports_[0].rv);
    add_renderer("ren", "video");
    reports_.clear();
    // A null format is an invalid argument, unlike the empty text "", which counts as one stream
    // without a decoder and gives OV_NO_PLUGIN.
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_open(&player_, "", nullptr, record_report, &reports_));
    ASSERT_EQ((std::vector<int>{OPEN_CB}), reasons_of(reports_));
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_open(nullptr, "", "video", nullptr, nullptr));
}

// A plugin that accepts a format but fails to open is not treated like one that declines. The
// build stops with the plugin's own result, no NULL renderer steps in, no INFO_CB is sent, and
// instances already opened are closed.
TEST_F(ChainTest, FailingOpenEndsTheBuildWithItsResult)
{
    auto& ren = add_renderer("ren", "media=video");
    auto& dec = make("dec", "decoder");
    dec.on_query({"type=xac", pcm});
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(dec.descriptor()));
    ren.on_query({"type=pcm", OV_QUERY_RENDERS, 0, scripted::query_rule::instance_only});

    struct row {
        const char* what;
        scripted::scripted_player* failing;
        // With 1 on the renderer, the video open succeeds and the second open, the PCM on the same
        // instance, is the one that fails.
        int opens_before; // successful opens of that plugin before the failing one
    };
    const row rows[] = {
        {"new instance", &ren, 0},
        {"reused instance", &ren, 1},
        {"decoder", &dec, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Queued results are used up in order, one per open, so each row must queue exactly what
        // its build consumes or the rest would spill into the next row.
        for (int i = 0; i < r.opens_before; i++) r.failing->queue_open(0);
        r.failing->queue_open(OV_ERROR);
        reports_.clear();
        EXPECT_EQ(OV_ERROR, open("media=video&media=audio,type=xac"));
        ASSERT_EQ((std::vector<int>{CLOSE_CB, OPEN_CB}), reasons_of(reports_));
        EXPECT_EQ(OV_ERROR, reports_[1].rv);
        EXPECT_EQ(0, ren.live_instances());
        EXPECT_EQ(0, dec.live_instances());
        opened_ = false;
    }
}

TEST_F(ChainTest, RunningOutOfMemoryAnywhereFailsCleanly)
{
    video_and_audio_plugins();
    // The text stream has no taker, so the allocations made for the NULL renderer and its report
    // are put through failure too.
    const std::string format = "media=video,type=MQ62&media=audio,type=xac&media=text";
    // Fails each allocation of the open in turn; well past the last one the open succeeds.
    for (uint32_t nth = 1; nth <= 200; nth++) {
        SCOPED_TRACE(nth);
        reports_.clear();
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rv = open(format);
        // Disarmed straight after the open: when the open needs fewer than nth allocations the
        // failure is still pending and would hit a later call.
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        ASSERT_FALSE(reports_.empty());
        EXPECT_EQ(OPEN_CB, reports_.back().reason);
        EXPECT_EQ(rv, reports_.back().rv);
        // A plugin whose own answer cannot be allocated refuses, which may leave a stream
        // to the NULL renderer or no stream set up at all.
        EXPECT_TRUE(rv == OV_OK || rv == OV_NO_MEM || rv == OV_NO_PLUGIN) << rv;
        // The last round also proves the range is long enough. If the open ever grows to 200
        // allocations or more, raise the limit here and in the loop together.
        if (nth == 200) {
            EXPECT_EQ(OV_OK, rv);
            EXPECT_EQ(1, renderer_->live_instances());
            EXPECT_EQ(1, decoder_->live_instances());
        }
        ovplayer_close(&player_);
        opened_ = false;
        EXPECT_EQ(0, renderer_->live_instances());
        EXPECT_EQ(0, decoder_->live_instances());
    }
}

TEST_F(ChainTest, PluginsAnsweringEachOthersFormatsInALoopEndAtTheNullRenderer)
{
    auto& a = make("a", "decoder");
    // "fmt" also matches "fmt-again", so the decoder accepts its own output and the chain could
    // grow without end. The build has to give up and close every link it made.
    a.on_query({"fmt", "fmt-again"});
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(a.descriptor()));
    add_renderer("ren", "media=video");
    // The video stream is there so that the open succeeds; with "fmt" alone no stream would be set
    // up.
    ASSERT_EQ(0, open("media=video&fmt"));
    EXPECT_EQ(0, a.live_instances());
    EXPECT_EQ(0u, reports_[0].info.rfind("Not all streams could be setup: ", 0))
        << reports_[0].info;
}

TEST_F(ChainTest, InputIndexBeyondThePluginsInputsIsRefused)
{
    auto& ren = make("ren", "renderer", 1);
    // The plugin has one input, so 0 is the only valid index and 3 is out of range. This fails the
    // whole open, where a mere refusal would send the stream to the NULL renderer.
    ren.on_query({"video", OV_QUERY_RENDERS, 3});
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(ren.descriptor()));
    EXPECT_EQ(OV_INVALID_PARAMS, open("video"));
    EXPECT_EQ(0, ren.live_instances());
}

} // namespace
