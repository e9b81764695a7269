/*
 * Sends two events for one tunnel through a recording sink and inspects what arrived. The first
 * payload is compared as text, so the order of the keys counts as well as their values.
 */
#include "tunnel/internal/tunnel_status.h"

#include <gtest/gtest.h>

#include "core/events.h"

namespace vashel {
namespace {

TEST(TunnelStatus, EventCarriesEveryKeyInOrderWithNullErrorUnlessFailed) {
    RecordingEventSink sink;
    ScopedEventSink scoped(&sink);
    // The last initialiser leaves the error empty, which must come out as null.
    TunnelStatus status{"t1", "Web", "local", "active", "127.0.0.1", 8080, "db", 5432, "c1", {}};
    emit_tunnel_status("t1", status);
    status.status = "error";
    status.error = "bind 127.0.0.1:8080: Address already in use (os error 98)";
    emit_tunnel_status("t1", status);

    auto events = sink.events_named("tunnel-status:t1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(dump_compact(events[0].payload),
              R"({"id":"t1","label":"Web","type":"local","status":"active",)"
              R"("localHost":"127.0.0.1","localPort":8080,"remoteHost":"db","remotePort":5432,)"
              R"("via":"c1","error":null})");
    EXPECT_EQ(events[1].payload["error"], status.error.value());
}

}  // namespace
}  // namespace vashel
