// A small X client for the capture tests and the benchmark: paints the root window of
// $DISPLAY with content that changes every frame (a colour wash, a moving bar and a
// frame counter), so that every captured second differs. Runs until killed.
//
// With a log file and a list of times it also shows a kill banner: the white word
// ELIMINATED on a dark red box inside the region the built-in Apex Legends configuration
// reads (left 40 %, top 70 %, 15 % x 4 % of the screen), for two seconds from each of the
// times (seconds after start, comma-separated). The moving bar stays in the upper half, so
// only the banner puts white into that region. For each banner it writes the lines
// "on <ms>" and "off <ms>" (wall-clock milliseconds since the epoch, taken right after
// the first and the last frame with the banner reached the X server) to the log file.
// Another word and box may be given as WORD:LEFT:TOP:WIDTH:HEIGHT (percent of the screen).
// Usage: zelvane_capture_drawer [fps] [banner-log times [WORD:LEFT:TOP:WIDTH:HEIGHT]]
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kBannerSeconds = 2.0;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<double> parse_times(const std::string& list) {
    std::vector<double> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::atof(item.c_str()));
    return out;
}

struct Banner {
    std::string word = "ELIMINATED";
    double left = 40, top = 70, width = 15, height = 4;  // percent of the screen
};

bool parse_banner(const std::string& text, Banner& out) {
    std::stringstream in(text);
    std::string word, field;
    if (!std::getline(in, word, ':') || word.empty()) return false;
    double v[4];
    for (double& x : v) {
        if (!std::getline(in, field, ':')) return false;
        char* end = nullptr;
        x = std::strtod(field.c_str(), &end);
        if (end == field.c_str() || *end || x < 0 || x > 100) return false;
    }
    out = {word, v[0], v[1], v[2], v[3]};
    return true;
}

void draw_banner(cairo_t* cr, int w, int h, const Banner& b) {
    const double x = b.left / 100 * w + 2, y = b.top / 100 * h + 2, bw = b.width / 100 * w - 4,
                 bh = b.height / 100 * h - 4;
    const char* word = b.word.c_str();
    cairo_set_source_rgb(cr, 0x5a / 255.0, 0x1a / 255.0, 0x1a / 255.0);
    cairo_rectangle(cr, x, y, bw, bh);
    cairo_fill(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, bh * 0.75);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, word, &ext);
    // Shrinks the text to fit the box with a margin.
    if (ext.width > bw - 12) {
        cairo_set_font_size(cr, bh * 0.75 * (bw - 12) / ext.width);
        cairo_text_extents(cr, word, &ext);
    }
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, x + (bw - ext.width) / 2 - ext.x_bearing, y + (bh - ext.height) / 2 - ext.y_bearing);
    cairo_show_text(cr, word);
}

}  // namespace

int main(int argc, char** argv) {
    const int fps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    FILE* log = nullptr;
    std::vector<double> times;
    if (argc > 3) {
        log = std::fopen(argv[2], "w");
        if (!log) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        times = parse_times(argv[3]);
    }
    Banner look;
    if (argc > 4 && !parse_banner(argv[4], look)) {
        std::fprintf(stderr, "bad banner %s: WORD:LEFT:TOP:WIDTH:HEIGHT in percent\n", argv[4]);
        return 1;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    cairo_surface_t* surface = cairo_xlib_surface_create(dpy, root, DefaultVisual(dpy, screen), w, h);
    cairo_t* cr = cairo_create(surface);
    const auto frame = std::chrono::microseconds(1'000'000 / fps);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    bool shown = false;
    for (unsigned long n = 0;; ++n) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool banner =
            std::any_of(times.begin(), times.end(), [&](double at) { return t >= at && t < at + kBannerSeconds; });
        XSetForeground(dpy, gc, ((n * 3) % 256) << 16 | ((n * 7) % 256) << 8 | ((n * 11) % 256));
        XFillRectangle(dpy, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSetForeground(dpy, gc, 0xffffff);
        XFillRectangle(dpy, root, gc, static_cast<int>((n * 8) % static_cast<unsigned long>(w)), 0, 40,
                       static_cast<unsigned>(log ? h / 2 : h));
        std::string text = "frame " + std::to_string(n);
        XDrawString(dpy, root, gc, 20, 40, text.c_str(), static_cast<int>(text.size()));
        if (banner) {
            draw_banner(cr, w, h, look);
            cairo_surface_flush(surface);
        }
        if (log) {
            XSync(dpy, False);
            if (banner != shown) {
                // "off" is the time of the last frame that still had the banner.
                std::fprintf(log, "%s %lld\n", banner ? "on" : "off", banner ? now_ms() : now_ms() - 1000 / fps);
                std::fflush(log);
                shown = banner;
            }
        } else {
            XFlush(dpy);
        }
        next += frame;
        std::this_thread::sleep_until(next);
    }
}
