// Whether a client app is in front, and what follows from it: while one is, the QUIC
// candidate-exchange service is asked to gather this device's candidates ahead of time;
// when it goes to the back they are dropped. The flag is process-wide and the last
// request wins. Nothing here fails: without an installed exchange service only a debug
// line is logged.
#pragma once

namespace orb::runtime {

class Runtime;

void runtime_set_app_foreground(Runtime& runtime, bool foreground);
void runtime_warm_exchange_endpoints(Runtime& runtime);
void runtime_cool_exchange_endpoints(Runtime& runtime);

}  // namespace orb::runtime
