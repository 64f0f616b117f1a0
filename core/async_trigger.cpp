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
        // The packet (pixel copy and trigger share) is released here, before the next wait.
    }
    print_line("[trigger_thread] Exiting.");
    // `receiver` goes out of scope on return: queued packets are released, later sends fail.
}

}  // namespace

Result<void> TriggerSender::send(TriggerCommand command) const {
    if (!inner_.send(command))
        return fail(Error::with_payload("sending on a closed channel", "SendError", std::move(command)));
    return {};
}

Result<void> AsyncTrigger::on_frame(const Frame& frame) const {
    std::span<const uint8_t> src = frame.image.bytes();
    Frame copy{
        .image = {.width = frame.image.width,
                  .height = frame.image.height,
                  .pixels = std::make_shared<const std::vector<uint8_t>>(src.begin(), src.end())},
        .frame_num = frame.frame_num,
        .timestamp = frame.timestamp,
    };
    return sender.send(TriggerCommand::packet({std::move(copy), inner}));
}

TriggerThread TriggerThread::spawn() {
    auto [sender, receiver] = platform::queue::bounded<TriggerCommand>(kTriggerQueueCapacity);
    std::thread thread(trigger_thread_main, std::move(receiver));
    return TriggerThread{TriggerSender(std::move(sender)), std::move(thread)};
}

}  // namespace zelvane
