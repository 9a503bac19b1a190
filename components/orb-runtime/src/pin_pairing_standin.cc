// The no-PIN path of PIN pairing.
#include "orb/runtime/pin_pairing_standin.h"

#include "orb/log/log.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"

namespace orb::runtime {

// Answers a peer that joined a PIN room for which this device holds no PIN: it pairs nothing,
// records the failure, and broadcasts a result that marks the device unpaired and carries the
// recorded diagnosis.
boost::asio::awaitable<void> pin_pairing_task(std::shared_ptr<Runtime> runtime,
                                              rt::BroadcastSender<proto::IpcEvent> events,
                                              mesh::PinPeer peer, proto::IpcDevice peer_device) {
  log::warn(kRuntimeLogTarget, "a peer joined a PIN room this device has no PIN for; not pairing",
            {{"device_id", proto::uuid_to_string(peer.device_id)}});
  // Built before the co_await: g++ 12 rejects a braced list of literals there.
  std::vector<std::string> chain;
  chain.emplace_back("the PIN did not match");
  // Awaited before the event is sent, because the event takes its diagnosis from this record.
  auto recorded = co_await record_failure(runtime, std::move(chain),
                                          proto::ErrorCode::PairingPinInvalid, std::nullopt);
  // Overwrites whatever the caller passed in, so the event cannot show the peer as paired.
  peer_device.paired = false;
  events.send(proto::ipc_event::PinPairingResult{std::move(peer_device), peer.user_id,
                                                 std::string(kNoPinCreatedText),
                                                 std::move(recorded.diagnosis)});
}

}  // namespace orb::runtime
