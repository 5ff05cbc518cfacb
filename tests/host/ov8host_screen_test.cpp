// ov8host on a small real display (a 400 x 300 virtual X screen under xvfb-run): the window
// of a clip larger than the screen is made smaller and placed so that all of it shows.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"

namespace {

struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level windows of the screen (the host's is the only one).
std::vector<geometry> top_level_windows(Display* d)
{
    std::vector<geometry> out;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    XSync(d, False);
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; i++) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
            out.push_back(geometry{a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
    return out;
}

TEST(Ov8HostScreen, AClipLargerThanTheScreenGetsAWindowThatFitsOnIt)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        if (std::getenv("OV_REQUIRE_DISPLAY")) FAIL() << "no X display under xvfb-run";
        GTEST_SKIP() << "no X display";
    }
    const int screen_w = DisplayWidth(d, DefaultScreen(d)),
              screen_h = DisplayHeight(d, DefaultScreen(d));
    ASSERT_LT(screen_h, 480) << "the screen must be smaller than the clip";
    temp_folder folder;
    const std::string clip = folder.path() + "/big.avi";
    ASSERT_EQ(std::system((std::string(DEMO_CLIP_PATH) + " " + clip +
                           " 1 --video mq7 --audio none --size 640x480 --fps 5")
                              .c_str()),
              0);
    std::vector<geometry> seen;
    int sized_polls = 0;
    std::vector<host_runner::reaction> watch = {
        {[&](const host_runner::fields& f) {
             // A poll or two after the clip's size is known, the window has taken its shape.
             if (host_runner::number(f, "width") > 0 && ++sized_polls >= 2)
                 seen = top_level_windows(d);
             return false;
         },
         ""},
    };
    host_runner::run r = host_runner::run_host(
        // Paused at its end, the window stays until the time is up.
        OV8HOST_PATH, {"--options", "ov_eof_behavior=0", "--seconds", "3", "file://" + clip},
        {"OV_REGISTRY_DIR=" + folder.path() + "/registry", "SDL_VIDEODRIVER=x11",
         "SDL_AUDIODRIVER=dummy"},
        watch, 120);
    XCloseDisplay(d);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.err.find("video backend sdl (x11)"), std::string::npos) << r.err;
    ASSERT_GE(sized_polls, 2) << r.err;
    ASSERT_EQ(seen.size(), 1u);
    const geometry& g = seen[0];
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.width, screen_w) << g.x << "+" << g.width;
    EXPECT_LE(g.y + g.height, screen_h) << g.y << "+" << g.height;
    // Smaller, in the clip's shape.
    EXPECT_LT(g.height, screen_h);
    EXPECT_NEAR(double(g.width) / g.height, 640.0 / 480.0, 0.02) << g.width << "x" << g.height;
}

} // namespace
