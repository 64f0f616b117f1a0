// A trigger that runs a function on every frame, for tests of what calls triggers.
#pragma once

#include <functional>
#include <utility>

#include "core/error.hpp"
#include "core/trigger.hpp"

namespace zelvane::testing {

class FnTrigger : public Trigger {
public:
    explicit FnTrigger(std::function<Result<void>(const Frame&)> fn) : fn_(std::move(fn)) {}
    Result<void> on_frame(const Frame& frame) const override { return fn_(frame); }

private:
    std::function<Result<void>(const Frame&)> fn_;
};

}  // namespace zelvane::testing
