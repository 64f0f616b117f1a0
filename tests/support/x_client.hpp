// The test's own connection to the X server, with XTEST for synthesized input. Header-only:
// only the tests that link X11 and XTEST use it, and they include it after everything else
// (Xlib's macros None, True, Bool, Status... must touch nothing above).
#pragma once

#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelvane::testing {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
};

class XClient {
public:
    explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        int event_base, error_base, major, minor;
        xtest_ = dpy_ && XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
    }
    ~XClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Connected, with XTEST.
    bool usable() const { return xtest_; }

    // The viewable top-level window called `title`, in root coordinates.
    std::optional<Rect> find(const std::string& title) {
        Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
        unsigned count = 0;
        std::optional<Rect> found;
        if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (!XFetchName(dpy_, children[i], &name) || !name) continue;
            bool same = title == name;
            XFree(name);
            XWindowAttributes attrs;
            if (!same || !XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
            int x, y;
            Window child;
            XTranslateCoordinates(dpy_, children[i], root, 0, 0, &x, &y, &child);
            found = Rect{x, y, attrs.width, attrs.height};
        }
        if (children) XFree(children);
        return found;
    }

protected:
    Display* dpy_;
    bool xtest_ = false;
};

}  // namespace zelvane::testing
