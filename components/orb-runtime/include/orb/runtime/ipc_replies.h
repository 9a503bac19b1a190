// The "error" reply that carries, beside its message, the failure record and the
// diagnosis that the runtime's failure recording produced for it. A plain error, with
// the message alone, is proto::ipc_error_response.
#pragma once

#include <string>

#include "orb/proto/diagnosis.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/ipc_response.h"

namespace orb::runtime {

inline proto::IpcResponse ipc_error_with_failure(std::string message, proto::FailureRecord record,
                                                 proto::Diagnosis diagnosis) {
  return proto::ipc_response::Error{std::move(message), std::move(record), std::move(diagnosis)};
}

}  // namespace orb::runtime
