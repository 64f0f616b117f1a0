#include "app/shell/commands.hpp"

#include <iostream>
#include <memory>

#include "app/capture/shell_commands.hpp"
#include "app/commands/clip.hpp"
#include "app/commands/concat.hpp"
#include "app/config.hpp"
#include "platform/shell/args.hpp"

namespace zelvane::app {

using platform::shell::Args;
using platform::shell::Call;
using platform::shell::Shell;

bool ShellEventSink::emit(std::string_view event, const nlohmann::json& payload) {
    return shell_.emit(std::string(event), payload);
}

bool ShellEventSink::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    return shell_.emit_to(std::string(label), std::string(event), payload);
}

namespace {

#define ZV_ARG(var, type, name)      \
    auto var = args.get<type>(name); \
    if (!var) return call.reject(var.error())

void answer(Call& call, const Result<void>& result) {
    if (result)
        call.resolve(nullptr);
    else
        call.reject(result.error().message());
}

}  // namespace

void install_commands(Shell& shell, ManagedState& state) {
    auto sink = std::make_shared<ShellEventSink>(shell);

    shell.add_command("start_job", [&state, sink](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(document, nlohmann::json, "config");
        auto config = decode_config(*document);
        if (!config) return call.reject(config.error().message());
        (void)state.job_worker.submit([&state, sink, call = std::move(call), config = std::move(*config)]() mutable {
            answer(call, start_job(config, state.pipeline, sink));
        });
    });
    shell.add_command("stop_job", [&state](Call call) {
        (void)state.job_worker.submit(
            [&state, call = std::move(call)]() mutable { answer(call, stop_job(state.pipeline)); });
    });
    shell.add_command("get_port", [&state](Call call) { call.resolve(state.credentials.port); });
    shell.add_command("get_access_token", [&state](Call call) { call.resolve(state.credentials.access_token); });

    // One line of the page's own on the program's standard output or error: the progress
    // and outcome of unattended runs, for the script or scheduler that started the program.
    shell.add_command("print_line", [](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(line, std::string, "line");
        auto stream = args.optional<std::string>("stream");
        if (!stream) return call.reject(stream.error());
        std::string where = stream->value_or("stdout");
        if (where != "stdout" && where != "stderr")
            return call.reject("command print_line: argument \"stream\" must be \"stdout\" or \"stderr\"");
        // One line: a line break inside would let the page fake further lines.
        std::string text = *line;
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        (where == "stderr" ? std::cerr : std::cout) << text << std::endl;
        call.resolve(nullptr);
    });

    shell.add_command("clip", [&shell, sink](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(input_path, std::string, "inputPath");
        ZV_ARG(start, double, "start");
        ZV_ARG(end, double, "end");
        ZV_ARG(output_path, std::string, "outputPath");
        ClipRequest request{*input_path, *start, *end, *output_path};
        shell.submit([call = std::move(call), request = std::move(request), sink]() mutable {
            answer(call, clip(request, *sink));
        });
    });
    shell.add_command("concat", [&shell, sink](Call call) {
        Args args(call.args(), call.name());
        ZV_ARG(files_list_path, std::string, "filesListPath");
        ZV_ARG(output_path, std::string, "outputPath");
        ConcatRequest request{*files_list_path, *output_path};
        shell.submit([call = std::move(call), request = std::move(request), sink]() mutable {
            answer(call, concat(request, *sink));
        });
    });

    capture::install_capture_commands(shell, sink);
}

}  // namespace zelvane::app
