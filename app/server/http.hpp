// What the local server's routes see of the HTTP layer: the general server and its types
// (platform/http/server.hpp), the request-target and text helpers (platform/http/url.hpp,
// platform/text.hpp), and whole console lines (core/console.hpp), all under app::http.
#pragma once

#include "core/console.hpp"
#include "platform/http/server.hpp"
#include "platform/http/url.hpp"
#include "platform/text.hpp"

namespace zelvane::app::http {

using platform::http::error_page;
using platform::http::HeaderList;
using platform::http::Limits;
using platform::http::parse_query;
using platform::http::query_value;
using platform::http::reason_phrase;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using platform::http::split_target;
using platform::text::percent_decode;
using platform::text::utf8_lossy;
using zelvane::print_error_line;
using zelvane::print_line;

}  // namespace zelvane::app::http
