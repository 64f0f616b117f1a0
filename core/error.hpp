// The core library's one error type.
//
// Every fallible operation of the core library returns `Result<T>`: its value or an
// `Error`. Nothing is thrown across the library boundary. An outside failure is turned
// into an Error where it is met, and the failure itself is kept as the `source`.
#pragma once

#include "platform/text.hpp"

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace zelvane {

// Type-erased underlying failure kept inside an Error. Immutable once made; shared so
// that Errors stay cheap to copy across threads.
class ErrorSource {
public:
    virtual ~ErrorSource() = default;
    virtual std::string display() const = 0;  // the failure's own text
    virtual std::string debug() const = 0;    // a developer rendering
};

// Marker for an optional value that was required but is absent.
struct NoneError {
    static constexpr const char* kText = "called unwrap() on None";
};

class Error {
public:
    Error() = default;
    // An error made directly from a fixed text: no source.
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::shared_ptr<const ErrorSource> source)
        : message_(std::move(message)), source_(std::move(source)) {}

    const std::string& message() const { return message_; }
    const std::shared_ptr<const ErrorSource>& source() const { return source_; }

    // Display rendering: the message alone.
    const std::string& display() const { return message_; }
    // Debug rendering: `Error { message: "...", source: None }` or `Some(...)`.
    std::string debug() const;

    // Conversions from outside failures; each keeps the failure as the source.
    static Error from_none();                          // "called unwrap() on None"
    static Error from_errno(int err);                  // the operating system's text
    static Error from_error_code(const std::error_code& ec);
    static Error poisoned_lock();                      // no source, by design
    // General conversion: message is `text`, and `text` (with `kind` naming the
    // failure's type in the debug form) becomes the source.
    static Error from_std(std::string kind, std::string text);

    // Keeps an arbitrary value alive inside the source (for example a packet that could
    // not be sent); it is released together with the Error.
    template <class T>
    static Error with_payload(std::string message, std::string kind, T payload);

private:
    std::string message_;
    std::shared_ptr<const ErrorSource> source_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace detail {
class TextSource : public ErrorSource {
public:
    TextSource(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}
    std::string display() const override { return text_; }
    std::string debug() const override;

private:
    std::string kind_;
    std::string text_;
};

template <class T>
class PayloadSource : public TextSource {
public:
    PayloadSource(std::string kind, std::string text, T payload)
        : TextSource(std::move(kind), std::move(text)), payload_(std::move(payload)) {}

private:
    T payload_;
};
}  // namespace detail

template <class T>
Error Error::with_payload(std::string message, std::string kind, T payload) {
    auto src = std::make_shared<detail::PayloadSource<T>>(std::move(kind), message, std::move(payload));
    return Error(std::move(message), std::move(src));
}

// Debug-style quoting of a text (platform/text.hpp), also under zelvane:: for the
// messages of core and app.
using platform::text::quote_debug;

}  // namespace zelvane
