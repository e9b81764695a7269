// For command tests: one call through the dispatcher, as the front end makes it, waiting (with a
// bound) for the reply of a synchronous or asynchronous command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"

namespace vashel::test {

inline Reply call_command(const std::string& command, Json args = Json::object(),
                          std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    InvokeRecord record;
    record.command = command;
    record.args = std::move(args);
    record.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (!invoke_handler(std::move(record))) {
        ADD_FAILURE() << "no command named " << command;
        return Reply{false, Json(command_not_found_text(command))};
    }
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer in time";
        return Reply{false, Json("no reply")};
    }
    return future.get();
}

}  // namespace vashel::test
