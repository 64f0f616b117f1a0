/*
 * Implements Error's debug renderings and its conversions from outside failures. Each conversion
 * picks its source: a NoneSource for an absent value, a TextSource tagged with the OS code for
 * errno and error_code values, and no source at all for a poisoned lock.
 */
#include "core/error.hpp"

#include <cstdio>
#include <cstring>

namespace zelvane {


std::string detail::TextSource::debug() const { return kind_ + "(" + quote_debug(text_) + ")"; }

std::string Error::debug() const {
    std::string out = "Error { message: " + quote_debug(message_) + ", source: ";
    out += source_ ? "Some(" + source_->debug() + ")" : std::string("None");
    out += " }";
    return out;
}

namespace {
class NoneSource : public ErrorSource {
public:
    std::string display() const override { return NoneError::kText; }
    std::string debug() const override { return "NoneError"; }
};
}  // namespace

Error Error::from_none() { return Error(NoneError::kText, std::make_shared<NoneSource>()); }

// The generic category gives the portable errno message text.
Error Error::from_errno(int err) { return from_error_code(std::error_code(err, std::generic_category())); }

Error Error::from_error_code(const std::error_code& ec) {
    std::string text = ec.message();
    // The message is the code's text; the source's kind carries the number, so errno 2 debugs as
    // `Os { code: 2 }(...)`.
    return Error(text, std::make_shared<detail::TextSource>("Os { code: " + std::to_string(ec.value()) + " }", text));
}

Error Error::poisoned_lock() { return Error("poisoned lock: another task failed inside"); }

Error Error::from_std(std::string kind, std::string text) {
    return Error(text, std::make_shared<detail::TextSource>(std::move(kind), text));
}

}  // namespace zelvane
