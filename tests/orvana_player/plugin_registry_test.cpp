// Registration of stream and player plugins: required slots, copies, search order.
#include <cstring>

#include "tests/orvana_player/player_fixture.h"

namespace {

// The sp_ functions exist to fill the slots of a stream descriptor. The tests below register and
// look up descriptors and compare pointers, but do not call through them.
int sp_open(const char*, const char*, ov_callback, void*, int, void**)
{
    return 0;
}
int sp_close(void*, ov_callback, void*)
{
    return 0;
}
int sp_stop(void*, ov_callback, void*)
{
    return 0;
}
int sp_play(void*, playinfo*, ov_callback, void*)
{
    return 0;
}
int sp_pause(void*, ov_callback, void*)
{
    return 0;
}
int sp_ff(void*, playinfo*, ov_callback, void*)
{
    return 0;
}
int sp_update(void*)
{
    return 0;
}
char* sp_format(void*)
{
    return nullptr;
}
int sp_buffers(void*, zel_buffer**)
{
    return 0;
}
int sp_get(void*, const char*, void*, int*)
{
    return 0;
}
int sp_set(void*, const char*, const void*, int)
{
    return 0;
}

// The values are positional and have to follow the member order of ov_stream_plugin; sp_ff appears
// twice because it fills both ff and rw. The format pointer is stored as given, so the caller's
// text has to live until the descriptor is registered.
ov_stream_plugin full_stream_plugin(const char* format)
{
    return {format, sp_open,   sp_close,  sp_stop,    sp_play, sp_pause, sp_ff,
            sp_ff,  sp_update, sp_format, sp_buffers, sp_get,  sp_set};
}

using RegistryTest = PlayerTest;

TEST_F(RegistryTest, StreamPluginNeedsEveryRequiredSlot)
{
    struct row {
        const char* what;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*strip)(ov_stream_plugin&);
        int expected;
    };
    const row rows[] = {
        {"stream_format", [](ov_stream_plugin& p) { p.stream_format = nullptr; },
         OV_INVALID_PARAMS},
        {"open", [](ov_stream_plugin& p) { p.open = nullptr; }, OV_INVALID_PARAMS},
        {"close", [](ov_stream_plugin& p) { p.close = nullptr; }, OV_INVALID_PARAMS},
        {"stop", [](ov_stream_plugin& p) { p.stop = nullptr; }, OV_INVALID_PARAMS},
        {"play", [](ov_stream_plugin& p) { p.play = nullptr; }, OV_INVALID_PARAMS},
        {"update", [](ov_stream_plugin& p) { p.update = nullptr; }, OV_INVALID_PARAMS},
        {"get_data_format", [](ov_stream_plugin& p) { p.get_data_format = nullptr; },
         OV_INVALID_PARAMS},
        {"get_output_buffers", [](ov_stream_plugin& p) { p.get_output_buffers = nullptr; },
         OV_INVALID_PARAMS},
        {"optional slots",
         [](ov_stream_plugin& p) {
             p.pause = nullptr;
             p.ff = nullptr;
             p.rw = nullptr;
             p.get_param = nullptr;
             p.set_param = nullptr;
         },
         OV_OK},
    };
    for (const row& r : rows) {
        // Starts each row from a complete descriptor, so exactly the slots cleared by that row are
        // missing.
        ov_stream_plugin p = full_stream_plugin("x|file");
        r.strip(p);
        EXPECT_EQ(r.expected, OrvanaRegisterStreamPlugin(&p)) << r.what;
        // A refused descriptor must not be found afterwards either. The result code alone would
        // not show an entry that was left behind.
        EXPECT_EQ(r.expected == OV_OK, find_stream_plugin("x", "file") != nullptr) << r.what;
        // Empties the registry, so a descriptor accepted in one row cannot satisfy the lookup of
        // the next.
        OrvanaFreeStreamPlugins();
    }
    EXPECT_EQ(OV_INVALID_PARAMS, OrvanaRegisterStreamPlugin(nullptr));
}

TEST_F(RegistryTest, StreamPluginFoundByTypeAndSchemeInRegistrationOrder)
{
    // The format is a list of type|scheme pairs joined with &. The pair "|rtsp" has an empty type
    // and accepts any type with that scheme.
    ov_stream_plugin rtsp = full_stream_plugin("rtsp|rtsp&|rtsp");
    ov_stream_plugin avi = full_stream_plugin("aviReader|file&aviReader|http&|file");
    ASSERT_EQ(0, OrvanaRegisterStreamPlugin(&rtsp));
    ASSERT_EQ(0, OrvanaRegisterStreamPlugin(&avi));
    const ov_stream_plugin* first = find_stream_plugin("rtsp", "rtsp");
    const ov_stream_plugin* second = find_stream_plugin("aviReader", "file");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    ASSERT_NE(first, second);
    struct row {
        const char* type;
        const char* scheme;
        const ov_stream_plugin* expected;
    };
    // The scheme must match in full, ignoring case, and a null or empty one finds nothing. The
    // type may be null or unknown when a pair with an empty type covers the scheme: "rts" with
    // rtsp is found through "|rtsp". There is no such pair for http, so "rtsp" with http finds
    // nothing while aviReader with http does.
    const row rows[] = {
        {"rtsp", "rtsp", first},         {"anything", "rtsp", first},
        {nullptr, "rtsp", first},        {"RTSP", "RtSp", first},
        {"aviReader", "http", second},   {"avireader", "HTTP", second},
        {"anything", "file", second},    {nullptr, "file", second},
        {"aviReader", nullptr, nullptr}, {"rtsp", "http", nullptr},
        {"rtsp", nullptr, nullptr},      {"rts", "rtsp", first},
        {"aviReader", "htt", nullptr},   {"", "", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.expected, find_stream_plugin(r.type, r.scheme))
            << (r.type ? r.type : "(null)") << " " << (r.scheme ? r.scheme : "(null)");
}

TEST_F(RegistryTest, SameStreamDescriptorTwiceGivesTwoEntriesFirstFound)
{
    ov_stream_plugin a = full_stream_plugin("t|s");
    ASSERT_EQ(0, OrvanaRegisterStreamPlugin(&a));
    const ov_stream_plugin* first = find_stream_plugin("t", "s");
    ASSERT_EQ(0, OrvanaRegisterStreamPlugin(&a));
    // The same pointer as before shows two things: the earlier entry wins, and adding another one
    // did not move it.
    EXPECT_EQ(first, find_stream_plugin("t", "s"));
}

TEST_F(RegistryTest, RegistryKeepsItsOwnCopyOfTheStreamDescriptor)
{
    // A writable array, so the text can be changed after the registration.
    char format[] = "mine|file";
    ov_stream_plugin p = full_stream_plugin(format);
    ASSERT_EQ(0, OrvanaRegisterStreamPlugin(&p));
    // Overwrites the type in the caller's text, and the next line clears a slot in the caller's
    // descriptor. A registry that kept either pointer would fail the lookups below.
    memcpy(format, "xxxx", 4);
    p.open = nullptr;
    const ov_stream_plugin* found = find_stream_plugin("mine", "file");
    ASSERT_NE(nullptr, found);
    // The text itself has to be a copy. Copying only the struct would leave this pointer equal to
    // the caller's array.
    EXPECT_NE(format, found->stream_format);
    EXPECT_EQ(sp_open, found->open);
    EXPECT_EQ(1, orvana_have_stream_plugins());

    OrvanaFreeStreamPlugins();
    // Freeing empties the registry, and found must not be used after it.
    EXPECT_EQ(nullptr, find_stream_plugin("mine", "file"));
    EXPECT_EQ(0, orvana_have_stream_plugins());
    // A later registration starts a new list.
    p = full_stream_plugin("again|file");
    ASSERT_EQ(0, OrvanaRegisterStreamPlugin(&p));
    EXPECT_NE(nullptr, find_stream_plugin("again", "file"));
}

TEST_F(RegistryTest, FailedStreamRegistrationLeavesRegistryAsItWas)
{
    ov_stream_plugin p = full_stream_plugin("a|file");
    // Makes the first allocation fail, then the second, and so on. If registering needed three
    // allocations, the passes 1 to 3 would fail and pass 4 would succeed and end the loop, so the
    // test does not have to know the number.
    for (uint32_t nth = 1;; nth++) {
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rv = OrvanaRegisterStreamPlugin(&p);
        // Disarmed before the result is examined. On the successful pass the failure never struck
        // and would otherwise wait for a later allocation.
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        if (rv == OV_OK) {
            EXPECT_NE(nullptr, find_stream_plugin("a", "file"));
            break;
        }
        EXPECT_EQ(OV_NO_MEM, rv) << "allocation " << nth;
        // Whatever was built before the failing allocation has to be undone, down to the state
        // with no plugins at all.
        EXPECT_EQ(0, orvana_have_stream_plugins());
    }
}

TEST_F(RegistryTest, PlayerPluginNeedsEveryRequiredSlot)
{
    // make() only creates the scripted player. Its descriptor serves as the complete template for
    // the rows.
    auto& r = make("r", "renderer");
    struct row {
        const char* what;
        void (*strip)(ov_player_plugin&);
        int expected;
    };
    // set_param is required here, unlike in a stream plugin, where it may be missing. A plugin
    // also needs at least one input.
    const row rows[] = {
        {"name", [](ov_player_plugin& p) { p.name = nullptr; }, OV_INVALID_PARAMS},
        {"pclass", [](ov_player_plugin& p) { p.pclass = nullptr; }, OV_INVALID_PARAMS},
        {"open", [](ov_player_plugin& p) { p.open = nullptr; }, OV_INVALID_PARAMS},
        {"close", [](ov_player_plugin& p) { p.close = nullptr; }, OV_INVALID_PARAMS},
        {"query", [](ov_player_plugin& p) { p.query = nullptr; }, OV_INVALID_PARAMS},
        {"set_output", [](ov_player_plugin& p) { p.set_output = nullptr; }, OV_INVALID_PARAMS},
        {"set_param", [](ov_player_plugin& p) { p.set_param = nullptr; }, OV_INVALID_PARAMS},
        {"input", [](ov_player_plugin& p) { p.input = nullptr; }, OV_INVALID_PARAMS},
        {"n_inputs 0", [](ov_player_plugin& p) { p.n_inputs = 0; }, OV_INVALID_PARAMS},
        {"clear_data and get_param",
         [](ov_player_plugin& p) {
             p.clear_data = nullptr;
             p.get_param = nullptr;
         },
         OV_OK},
    };
    for (const row& rw : rows) {
        // Works on a copy, so clearing a slot does not damage the descriptor used by the next
        // rows.
        ov_player_plugin p = *r.descriptor();
        rw.strip(p);
        EXPECT_EQ(rw.expected, OrvanaRegisterPlayerPlugin(&p)) << rw.what;
        // Only the last row registers successfully, but freeing after each keeps the rows
        // independent.
        OrvanaFreePlayerPlugins();
    }
    EXPECT_EQ(OV_INVALID_PARAMS, OrvanaRegisterPlayerPlugin(nullptr));
}

TEST_F(RegistryTest, FirstRegisteredPlayerPluginThatAnswersWins)
{
    auto& a = add_renderer("first", "video");
    auto& b = add_renderer("second", "video");
    ASSERT_EQ(0, open("media=video,type=MQ62"));
    // The format matches both plugins, so the order of registration alone decides.
    EXPECT_EQ(1, a.live_instances());
    EXPECT_EQ(0, b.live_instances());
    EXPECT_TRUE(b.calls_of("query").empty()) << "a later plugin is not asked once one took it";
}

TEST_F(RegistryTest, RegistryKeepsItsOwnCopyOfThePlayerDescriptor)
{
    auto& r = make("copied", "renderer");
    r.on_query({"video", OV_QUERY_RENDERS});
    // This copies the struct but still shares the name and the input array with the scripted
    // player, so both are replaced by local storage that the test may change.
    ov_player_plugin desc = *r.descriptor();
    std::string name = "copied";
    desc.name = name.c_str();
    ov_input_fn inputs[1] = {r.descriptor()->input[0]};
    desc.input = inputs;
    ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(&desc));
    // Changes the name, the input array and a slot after the registration. Each would break a step
    // below if the registry still looked at the caller's memory: the list text, the delivery or
    // the opening.
    name[0] = 'X';
    inputs[0] = nullptr;
    desc.open = nullptr;

    ASSERT_EQ(0, open("video"));
    EXPECT_EQ(1, r.live_instances());
    // The list has to start with the registered name, not with the changed "Xopied".
    EXPECT_EQ(0u, list(RENDERER_LIST).find("copied["));
    attach(1);
    play();
    put(0, 0, {1});
    EXPECT_EQ(0, update());
    EXPECT_EQ(1u, r.inputs().size()) << "the input array was copied";
}

TEST_F(RegistryTest, FailedPlayerRegistrationLeavesRegistryAsItWas)
{
    auto& r = make("r", "renderer");
    r.on_query({"video", OV_QUERY_RENDERS});
    // Fails one allocation per pass, as in the test for stream plugins, until a pass has no
    // allocation left to fail.
    for (uint32_t nth = 1;; nth++) {
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rv = OrvanaRegisterPlayerPlugin(r.descriptor());
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        if (rv == OV_OK) break;
        EXPECT_EQ(OV_NO_MEM, rv) << "allocation " << nth;
        // Nothing registered: opening finds no player plugin at all.
        ovplayer p{};
        // Opening stands in for a lookup here. It uses a local player, so player_ stays unused for
        // the real opening after the loop.
        EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_open(&p, "", "video", nullptr, nullptr));
    }
    ASSERT_EQ(0, open("video"));
    // After all the failed attempts the plugin works normally and has exactly one instance.
    EXPECT_EQ(1, r.live_instances());
}

} // namespace
