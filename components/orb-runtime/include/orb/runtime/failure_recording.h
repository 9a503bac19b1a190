// The runtime's side of the failure model: an error becomes a failure record with one
// catalogue code, the runtime state that the diagnosis rules need is gathered, the
// catalogue turns both into a diagnosis, and the pair goes to the failure reporter when
// the diagnosis asks for a report and the user has not turned diagnostics off.
// Recording publishes nothing: the caller puts the record and the diagnosis into its own
// reply, event, health entry or history row. Nothing here fails; what cannot be learnt
// stays unknown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/proto/diagnosis.h"
#include "orb/proto/error_code.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/uuid.h"

namespace orb::runtime {

class Runtime;

struct RecordedFailure {
  proto::FailureRecord record;
  proto::Diagnosis diagnosis;
};

// The cause chain of an error value with a display() text: that text alone.
template <class E>
std::vector<std::string> error_chain(const E& error) {
  return {std::string(error.display())};
}

// A record with `chain` (outermost cause first), the wall clock, an empty context and
// no journal; its diagnosis under the runtime's current state (about `peer` when one
// is named); handed to report_failure without a transfer id.
boost::asio::awaitable<RecordedFailure> record_failure(std::shared_ptr<Runtime> runtime,
                                                       std::vector<std::string> chain,
                                                       proto::ErrorCode code,
                                                       std::optional<proto::Uuid> peer);

// record_failure, answered as the reply "error" with `message`, the record and the
// diagnosis.
boost::asio::awaitable<proto::IpcResponse> record_failure_async(std::shared_ptr<Runtime> runtime,
                                                                std::string message,
                                                                std::vector<std::string> chain,
                                                                proto::ErrorCode code,
                                                                std::optional<proto::Uuid> peer);

// The same, with the message copied from a borrowed text.
boost::asio::awaitable<proto::IpcResponse> record_failure_from_error_async(
    std::shared_ptr<Runtime> runtime, std::string_view message, std::vector<std::string> chain,
    proto::ErrorCode code, std::optional<proto::Uuid> peer);

// What the diagnosis rules read of the runtime now: connectivity, whether a session is
// held, the network hints and, with a peer, whether and through which sources it is
// seen (the device list, else the recent-observation record) and its name.
boost::asio::awaitable<proto::DiagnosisContext> build_failure_diagnosis(
    std::shared_ptr<Runtime> runtime, std::optional<proto::Uuid> peer);

// Hands the failure to the installed reporter when the diagnosis asks for a report and
// auto_send_diagnostics is not exactly "false"; a report id that comes back for a
// transfer goes to the installed report-id sink under the name "sentry".
void report_failure(Runtime& runtime, const proto::FailureRecord& record,
                    const proto::Diagnosis& diagnosis, std::optional<proto::Uuid> transfer_id);

// Wall-clock milliseconds since 1970, 0 before it.
std::uint64_t wall_clock_ms();

}  // namespace orb::runtime
