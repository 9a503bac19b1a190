/*
 * Connects to the service, takes over the terminal and then runs one loop that draws, waits in
 * `poll` and handles one ready source per pass. The handlers change the shared `TuiApp`, and the
 * draw at the head of the next pass shows the result. Terminal bytes go through the key decoder
 * into a queue, from which one event is taken at a time. When the connection is lost the loop
 * keeps running, and the poll tick tries to connect again.
 */
#include "run_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>

#include "app.h"
#include "draw.h"
#include "events.h"
#include "keys.h"
#include "orb/cli/output.h"
#include "orb/proto/health_policy.h"
#include "orb/term/key_decoder.h"
#include "orb/term/terminal.h"
#include "orb/term/terminal_session.h"

namespace orb::tui {
namespace {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using namespace std::chrono_literals;

// The longest idle wait between frames. It lets a toast expire on screen without a key or an
// event.
constexpr auto kDrawPeriod = 250ms;

// A failed request or an unexpected reply is not an error here: the setting stays empty and the
// choice is made from the locale alone. The views handed over point into the two local strings,
// which outlive the call.
Language fetch_language(TuiApp& app) {
  std::optional<std::string> setting;
  const Reply reply = tui_client_request(app.client, request::GetSetting{"language"});
  if (reply) {
    if (const auto* value = std::get_if<response::SettingValue>(&*reply)) setting = value->value;
  }
  const auto locale = cli::cli_environment_locale();
  return i18n::select_language(setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                               locale ? std::optional<std::string_view>(*locale) : std::nullopt);
}

void tui_replace_client(TuiApp& app, RequestHandle handle) { app.client = std::move(handle); }

}  // namespace

// Steps over the missed boundaries while keeping the original rhythm. With the next tick at 0, a
// period of 250 and now at 620, two were missed and the next becomes 750. Called early, it changes
// nothing.
void Ticker::take(TuiClock::time_point now) {
  if (now < next_) return;
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

// With `start` 3 and only entries 0 and 2 ready, the scan tries 3, then wraps to 0 and returns
// Terminal. The cast needs the Source values to equal the array positions.
std::optional<Source> tui_choose_source(const std::array<bool, 4>& ready, std::size_t start) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = (start + i) % 4;
    if (ready[at]) return static_cast<Source>(at);
  }
  return std::nullopt;
}

cli::Outcome tui_run(const cli::ConnectOptions& connect) {
  auto clock = std::make_shared<client::SteadyTuiClock>();
  auto connected = client::tui_client_connect(connect, clock);
  if (!connected) return tl::unexpected(connected.error());
  // Opened after the connection succeeds, so a service that cannot be reached is reported without
  // touching the terminal.
  auto opened = term::TerminalSession::open();
  if (!opened) return tl::unexpected(ClientError::message(opened.error()));
  std::unique_ptr<term::TerminalSession> session = std::move(*opened);

  std::shared_ptr<ClientChannels> events = connected->events;
  TuiApp app = tui_app_new(std::move(connected->requests), clock);
  app.language = fetch_language(app);
  cli::cli_set_output_language(app.language);
  tui_initial_fetch(app);
  tui_poll_snapshot(app);

  const auto size = session->size();
  // The writer holds a reference to `session`, so nothing may be drawn once the session is reset
  // at the end.
  term::Terminal terminal(size.width, size.height,
                          [&session](std::string_view bytes) { return session->write_all(bytes); });
  term::KeyDecoder decoder;
  std::deque<term::InputEvent> input;
  bool input_ended = false;
  Ticker draw_tick(clock->now(), kDrawPeriod);
  const auto poll_period = std::chrono::milliseconds(proto::health_policy().poll_desktop_ms);
  // Starts one period late because a snapshot was requested just above; the draw tick is due at
  // once.
  Ticker poll_tick(clock->now() + poll_period, poll_period);
  std::minstd_rand random(std::random_device{}());
  tl::expected<void, std::string> outcome;

  for (;;) {
    if (session->take_resized()) {
      const auto now_size = session->size();
      terminal.resize(now_size.width, now_size.height);
      terminal.request_full_repaint();
    }
    if (auto drawn = terminal.draw([&app](term::Frame& frame) { tui_draw(frame, app); }); !drawn) {
      outcome = tl::unexpected(drawn.error());
      break;
    }
    // After the end of input, the events already queued are still handled before the loop leaves.
    if (app.quit_requested || (input_ended && input.empty())) break;

    // Wait until something is ready.
    for (;;) {
      const auto now = clock->now();
      // Input the decoder was holding back can turn into events through the passing of time alone,
      // which is why its deadline also shortens the wait below.
      for (auto& event : decoder.expire(now)) input.push_back(std::move(event));
      const bool events_open = events && !events->events.finished();
      if (!input.empty() || input_ended || draw_tick.due(now) || poll_tick.due(now)) break;
      auto wake_at = std::min(draw_tick.next(), poll_tick.next());
      if (auto deadline = decoder.deadline()) wake_at = std::min(wake_at, *deadline);
      // The cast drops fractions of a millisecond. Without the extra one, a remainder of 0.4 ms
      // would become a zero timeout and the loop would spin until the tick.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now) + 1ms;
      // `poll` ignores a negative descriptor, so a closed event channel drops out without moving
      // the other entries.
      pollfd fds[3] = {{session->input_fd(), POLLIN, 0}, {session->wake_fd(), POLLIN, 0},
                       {events_open ? events->events.ready_fd() : -1, POLLIN, 0}};
      const int got = ::poll(fds, 3, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      if (got < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) session->take_wakeups();
      // A hang-up or error is also answered with a read, since its result is what sets
      // `input_ended`.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char bytes[4096];
        const ssize_t n = ::read(session->input_fd(), bytes, sizeof bytes);
        if (n > 0) {
          for (auto& event : decoder.feed(std::string_view(bytes, static_cast<std::size_t>(n)), clock->now()))
            input.push_back(std::move(event));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // End of input, or the terminal hung up (EIO): the loop ends as for end of input.
          input_ended = true;
        }
      }
      if (fds[2].revents & POLLIN) break;
      // The flag is consumed here, so the resize has to be applied here too. Leaving the wait gets
      // the new size drawn at once instead of at the next tick.
      if (session->take_resized()) {
        const auto now_size = session->size();
        terminal.resize(now_size.width, now_size.height);
        terminal.request_full_repaint();
        break;
      }
    }
    const auto now = clock->now();
    // Asked again without waiting, since the inner loop may have ended on queued input or a tick
    // before it looked at this descriptor.
    const bool client_ready = events && !events->events.finished() &&
                              [&] { pollfd p{events->events.ready_fd(), POLLIN, 0}; return ::poll(&p, 1, 0) > 0; }();
    const std::array<bool, 4> ready{!input.empty() || input_ended, client_ready, draw_tick.due(now), poll_tick.due(now)};
    const auto source = tui_choose_source(ready, random() % 4);
    // Nothing is ready after a mere resize, for example; the next pass only redraws.
    if (!source) continue;
    switch (*source) {
      case Source::Terminal: {
        if (input.empty()) break;  // the input ended: the next pass leaves
        const term::InputEvent event = std::move(input.front());
        input.pop_front();
        if (const auto* key = std::get_if<term::KeyEvent>(&event)) {
          // Repeat and release reports are dropped, so one stroke acts once.
          if (key->kind != term::KeyKind::Press) break;
          if (!app.modals.empty()) {
            tui_handle_modal_key(app, *key);
          } else {
            tui_handle_key(app, *key);
          }
        } else if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
          tui_handle_paste(app, paste->text);
        }
        break;
      }
      case Source::Client: {
        auto item = events->events.try_pop();
        if (!item) break;
        tui_apply_event(app, *item);
        // Each flag is cleared before its request, so one raised during the call stays set for the
        // next event.
        if (app.share_refresh_pending) {
          app.share_refresh_pending = false;
          tui_fetch_share_state(app);
        }
        if (app.snapshot_refresh_pending) {
          app.snapshot_refresh_pending = false;
          tui_poll_snapshot(app);
        }
        break;
      }
      case Source::Draw:
        draw_tick.take(now);
        tui_expire_toast(app);
        break;
      case Source::Poll:
        poll_tick.take(now);
        if (!app.disconnect_reason) {
          tui_poll_snapshot(app);
          break;
        }
        // On failure `disconnect_reason` stays set and the next poll tick tries again. On success
        // the request handle and the event channel are replaced together, then the state is
        // fetched anew.
        if (auto again = client::tui_client_connect(connect, clock)) {
          tui_replace_client(app, std::move(again->requests));
          events = again->events;
          app.disconnect_reason.reset();
          tui_initial_fetch(app);
          tui_poll_snapshot(app);
        }
        break;
    }
  }
  app.client = RequestHandle();
  // The terminal is given back before the error is returned, so the caller can report it on a
  // normal screen.
  session.reset();
  if (!outcome) return tl::unexpected(ClientError::message(outcome.error()));
  return 0;
}

}  // namespace orb::tui
