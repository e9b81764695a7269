/*
 * Keeps the shared maps of the terminal path and runs the host-key question between a connect
 * thread and the user. The map helpers work on a map the caller has already locked, while the two
 * prompt functions take the lock themselves and must be called without it. A prompt stores a
 * sender, publishes its event and waits on the receiver with no lock held, so that an answer can
 * get in. The answer takes the sender out of the map and sends the decision through it.
 */
#include "ssh/ssh_registries.h"

#include <fmt/format.h>

#include <atomic>

#include "core/events.h"
#include "terminal/terminal_events.h"

namespace vashel {

SshTerminalChannels make_ssh_terminal_channels(SharedFlag cancel) {
    auto [input_tx, input_rx] = bounded_channel<std::vector<uint8_t>>(kSshInputCapacity);
    auto [resize_tx, resize_rx] =
        bounded_channel<std::pair<uint16_t, uint16_t>>(kSshResizeCapacity);
    return SshTerminalChannels{
        SshSessionHandle{std::move(input_tx), std::move(resize_tx), std::move(cancel)},
        std::move(input_rx), std::move(resize_rx)};
}

LockedRegistry<PendingSshConnectMap>& pending_ssh_connects() {
    // Never deleted, so threads still running while the process exits can go on using it. The
    // other registries here are built the same way.
    static auto* registry =
        new LockedRegistry<PendingSshConnectMap>("failed to access pending ssh sessions");
    return *registry;
}

bool pending_connects_contains(const PendingSshConnectMap& map, const std::string& session_id) {
    return map.find(session_id) != map.end();
}

void pending_connects_insert(PendingSshConnectMap& map, std::string session_id, SharedFlag flag) {
    map.insert_or_assign(std::move(session_id), std::move(flag));
}

std::optional<SharedFlag> pending_connects_remove(PendingSshConnectMap& map,
                                                  const std::string& session_id) {
    auto it = map.find(session_id);
    if (it == map.end()) return std::nullopt;
    // Moved out first, because erasing the entry destroys what it holds.
    SharedFlag flag = std::move(it->second);
    map.erase(it);
    return flag;
}

bool pending_connects_remove_if_same(PendingSshConnectMap& map, const std::string& session_id,
                                     const SharedFlag& flag) {
    auto it = map.find(session_id);
    // Compares the flag objects and not their values. If a second connect replaced flag A with
    // flag B under one id, the late clean-up of the first passes A and leaves B in place.
    if (it == map.end() || it->second.get() != flag.get()) return false;
    map.erase(it);
    return true;
}

LockedRegistry<HostKeyTrustPromptMap>& host_key_trust_prompts() {
    static auto* registry =
        new LockedRegistry<HostKeyTrustPromptMap>("failed to access host key trust prompts");
    return *registry;
}

bool emit_fingerprint_event(const std::string& session_id, const SshConnectionInput& input,
                            std::string fingerprint, bool is_changed,
                            std::chrono::milliseconds timeout) {
    static std::atomic<uint64_t> next_prompt{1};
    // The number tells two prompts of the same session id apart when the wait is over.
    const uint64_t prompt = next_prompt.fetch_add(1);
    // Room for one message is enough: an entry is taken out of the map by its first answer, so the
    // send finds a free place.
    auto [sender, receiver] = bounded_channel<bool>(1);
    {
        auto guard = lock_trust_prompts();
        if (guard.has_value()) {
            // A newer prompt replaces the older one, whose wait then ends at once with "no".
            (*guard)->insert_or_assign(session_id, TrustPromptEntry{prompt, std::move(sender)});
        }
        // Poisoned: nobody can answer, the wait ends by time-out. Our sender dies here.
    }

    FingerprintEvent event{input.host, input.port, std::move(fingerprint), is_changed};
    // Sent only after the entry is stored and the lock released, so even an immediate answer finds
    // its prompt.
    emit_event(terminal_fingerprint_event(session_id), to_json(event));

    bool decision = false;
    // Taken after the event is out, so time spent delivering the event does not shorten the user's
    // time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool answered = receiver.recv_until(decision, deadline) == RecvStatus::Value;

    {
        auto guard = lock_trust_prompts();
        if (guard.has_value()) {
            // Only our own entry: a newer prompt of the same id keeps its way to an answer.
            auto it = (*guard)->find(session_id);
            if (it != (*guard)->end() && it->second.prompt == prompt) (*guard)->erase(it);
        }
    }
    // Both are needed: a time-out or a closed channel is no answer, and an answer may still be a
    // refusal.
    return answered && decision;
}

void answer_trust_prompt(const std::string& session_id, bool decision) {
    // Declared outside the locked block so that the sender outlives it and the decision is sent
    // with the lock released.
    std::optional<TrustPromptEntry> entry;
    {
        auto guard = lock_trust_prompts();
        if (!guard.has_value()) return;
        auto it = (*guard)->find(session_id);
        if (it == (*guard)->end()) return;
        // Taking the entry out makes the first answer final; a second one for the same prompt
        // finds nothing.
        entry.emplace(std::move(it->second));
        (*guard)->erase(it);
    }
    (void)entry->decision.try_send(decision);
}

LockedRegistry<McpSessionInfoMap>& mcp_session_info() {
    static auto* registry =
        new LockedRegistry<McpSessionInfoMap>("failed to access mcp session info");
    return *registry;
}

void mcp_session_info_insert(McpSessionInfoMap& map, std::string session_id,
                             SshConnectRequest request) {
    map.insert_or_assign(std::move(session_id), std::move(request));
}

std::optional<SshConnectRequest> mcp_session_info_remove(McpSessionInfoMap& map,
                                                         const std::string& session_id) {
    auto it = map.find(session_id);
    if (it == map.end()) return std::nullopt;
    SshConnectRequest request = std::move(it->second);
    map.erase(it);
    return request;
}

}  // namespace vashel
