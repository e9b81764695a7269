// Runs one transfer job on the calling worker thread: resolves source and target, measures the
// bytes, copies them in chunks with whole-percent progress and stops at its cancellation points
// with exactly "CANCELLED". Answers where the transferred item now is, or one error text.
#pragma once

#include <cstdint>
#include <string>

#include "core/expected.h"
#include "transfer/transfer_queue.h"

namespace vashel {

Expected<std::string> run_transfer_job(const TransferJob& job, TransferProgress& progress);

// copied * 100 / total rounded down, at most 100; 100 when total is 0.
uint8_t transfer_percent(uint64_t copied, uint64_t total);

}  // namespace vashel
