#include "app/terminal.hpp"

#include <string>

#include "platform/text.hpp"

namespace zelvane::app {


// FFmpeg echoes file names and metadata byte for byte; a JSON string must be UTF-8, so
// undecodable bytes become U+FFFD instead of making the event unsendable.
void log(EventSink& sink, std::string_view text) {
    // The sink reports a missing window by returning false; a dropped line is fine here.
    (void)sink.emit_to("terminal", "log", nlohmann::json(platform::text::utf8_lossy(text)));
}

}  // namespace zelvane::app
