// What other parts of the service install into the runtime after it has started, each
// into a set-once slot: the failure reporter (telemetry), the sink that stores a report
// id with a transfer's history row (the share module), the action that ends a temporary
// "everyone" visibility, the QUIC candidate-exchange service (the share module; the
// interface is the connection strategy's mesh::CandidateExchange, which the runtime
// only warms and cools) and the PIN-room creator's pairing task (pairing). An empty
// slot means the feature is off; nothing waits for one to be filled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/proto/diagnosis.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/uuid.h"
#include "orb/rt/broadcast.h"
#include "orb/mesh/signaling/messages.h"

namespace orb::runtime {

class Runtime;

// Sends one failure report unless it suppresses it; the id of the sent report, or none.
class FailureReporter {
 public:
  virtual ~FailureReporter() = default;
  virtual std::optional<std::string> report(const proto::FailureRecord& record,
                                            const proto::Diagnosis& diagnosis) = 0;
};

// Receives the id of a report sent about a transfer's failure.
class ReportIdSink {
 public:
  virtual ~ReportIdSink() = default;
  virtual void report_id(const proto::Uuid& transfer_id, std::string_view sink_name,
                         std::string_view report_id) = 0;
};

// Applies a visibility mode when a temporary "everyone" period ends.
using VisibilityRevertAction =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Runtime>, std::string)>;

// The creator's side of a PIN pairing, started by the signaling forwarder for each
// joiner the server reports, after it published pin_peer_joined: the runtime, the
// clients' event sender, the joiner as the room announced it and the device the
// clients were shown. It publishes the attempt's one pin_pairing_result.
using PinPairingTask = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Runtime>, rt::BroadcastSender<proto::IpcEvent>, mesh::PinPeer,
    proto::IpcDevice)>;

}  // namespace orb::runtime
