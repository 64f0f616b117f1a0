#include "core/async_trigger.hpp"

#include "core/console.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace zelvane {

namespace {

void trigger_thread_main(platform::queue::Receiver<TriggerCommand> receiver) {
    print_line("[trigger_thread] Listening for async trigger commands.");
    while (std::optional<TriggerCommand> command = receiver.recv()) {
        if (command->is_stop()) {
            print_line("[trigger_thread] Received stop command.");
            break;
        }
        auto& packet = std::get<TriggerPacket>(command->value);
        if (Result<void> r = packet.inner->on_frame(packet.frame); !r)
            print_error_line("Error in async trigger: " + r.error().message());
        // The packet (frame share and trigger share) is released here, before the next wait.
    }
    print_line("[trigger_thread] Exiting.");
    // `receiver` goes out of scope on return: queued packets are released, later sends fail.
}

}  // namespace

Result<void> TriggerSender::send(TriggerCommand command) const {
    command.queued_bytes = 0;
    if (auto* packet = std::get_if<TriggerPacket>(&command.value); packet && packet->frame.image.pixels) {
        const auto& pixels = packet->frame.image.pixels;
        std::lock_guard lock(tally_->mutex);
        const bool same = !tally_->last.owner_before(pixels) && !pixels.owner_before(tally_->last) &&
                          !tally_->last.expired();
        if (!same) command.queued_bytes = pixels->size();
        tally_->last = pixels;
    }
    if (!inner_.send(command))
        return fail(Error::with_payload("sending on a closed channel", "SendError", std::move(command)));
    return {};
}

Result<void> AsyncTrigger::on_frame(const Frame& frame) const {
    // The pixels are immutable: every trigger thread reads the pipeline's own bytes.
    return sender.send(TriggerCommand::packet({frame, inner}));
}

TriggerThread TriggerThread::spawn(std::size_t max_bytes) {
    auto [sender, receiver] = platform::queue::bounded<TriggerCommand>(
        kTriggerQueueCapacity, max_bytes, [](const TriggerCommand& c) { return c.queued_bytes; });
    std::thread thread(trigger_thread_main, std::move(receiver));
    return TriggerThread{TriggerSender(std::move(sender)), std::move(thread)};
}

}  // namespace zelvane
