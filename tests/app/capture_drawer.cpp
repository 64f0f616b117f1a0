// A small X client for the capture tests and the benchmark: paints the root window of
// $DISPLAY with content that changes every frame (a colour wash, a moving bar and a
// frame counter), so that every captured second differs. Runs until killed.
// Usage: zelvane_capture_drawer [fps]
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const int fps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    const auto frame = std::chrono::microseconds(1'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (unsigned long n = 0;; ++n) {
        XSetForeground(dpy, gc, ((n * 3) % 256) << 16 | ((n * 7) % 256) << 8 | ((n * 11) % 256));
        XFillRectangle(dpy, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSetForeground(dpy, gc, 0xffffff);
        XFillRectangle(dpy, root, gc, static_cast<int>((n * 8) % static_cast<unsigned long>(w)), 0, 40,
                       static_cast<unsigned>(h));
        std::string text = "frame " + std::to_string(n);
        XDrawString(dpy, root, gc, 20, 40, text.c_str(), static_cast<int>(text.size()));
        XFlush(dpy);
        next += frame;
        std::this_thread::sleep_until(next);
    }
}
