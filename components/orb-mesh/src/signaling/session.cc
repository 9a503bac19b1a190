// The session loop of a signaling client: register on every connection, keep the
// session alive with pings, drop it after too long a silence, forward the outgoing
// queue, turn the server's messages into events, replies and probes, and reconnect
// with back-off. Every wait is on the client's clock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/signaling/inbound.h"
#include "orb/mesh/signaling/net_challenge_gate.h"
#include "orb/mesh/signaling/net_observe.h"
#include "orb/mesh/signaling/websocket.h"
#include "orb/proto/json_reader.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Frame = SignalingFrame;

// Rounds toward zero, so 1999 microseconds are logged as 1.
std::int64_t whole_milliseconds(rt::Clock::duration length) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
}

// The two tasks of one connection and the queues between them and the loop.
struct Session {
  std::shared_ptr<SignalingSocket> socket;
  rt::QueueReceiver<Frame> frames;
  // Resetting this drops the loop's sender, which is how the writer is told to finish its queue
  // and close the socket.
  std::optional<rt::UnboundedSender<std::string>> texts;  // to the writer
  rt::TaskHandle<void> reader;
  rt::TaskHandle<void> writer;
};

// Passes every frame on, including the final one, so the loop learns from that frame why reading
// ended. It also stops when the loop's end of the queue is gone.
asio::awaitable<void> signaling_session_reader(std::shared_ptr<SignalingSocket> socket,
                                               rt::UnboundedSender<Frame> frames) {
  for (;;) {
    auto frame = co_await socket->read();
    // Worked out before the send, which moves the frame away.
    const bool last = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
    if (!frames.send(std::move(frame))) co_return;
    if (last) co_return;
  }
}

// Ends either when the queue has no more texts to come or when a write fails. Both ways lead
// through the same closing steps, so the socket's close is attempted in each case.
asio::awaitable<void> signaling_session_writer(std::shared_ptr<SignalingSocket> socket,
                                               rt::QueueReceiver<std::string> texts,
                                               std::shared_ptr<rt::Clock> clock,
                                               rt::Clock::duration close_wait) {
  for (;;) {
    auto text = co_await texts.recv();
    if (!text) break;
    if (!co_await socket->write_text(*text)) break;
  }
  // Refuse further texts at once, so the loop learns the session is gone.
  texts.close();
  co_await socket->close(std::move(clock), close_wait);
}

// Both tasks run on the socket's strand, so their work on the socket does not overlap even when
// the executor has several threads.
Session start_session(std::shared_ptr<SignalingSocket> socket, const SignalingShared& shared) {
  auto [frame_sender, frame_receiver] = rt::unbounded_queue<Frame>();
  // Control frames do not come through the reader, so this callback reports them as traffic on the
  // same queue. Its copy of the sender has to be made before frame_sender is moved into the
  // reader.
  socket->on_control_frame(
      [control = frame_sender]() mutable { control.send(Frame{Frame::Kind::Control, {}}); });
  auto [text_sender, text_receiver] = rt::unbounded_queue<std::string>();
  auto reader = rt::spawn(socket->strand(), signaling_session_reader(socket, std::move(frame_sender)));
  auto writer = rt::spawn(socket->strand(),
                          signaling_session_writer(socket, std::move(text_receiver), shared.clock(),
                                                   shared.timings().close_wait));
  return Session{std::move(socket), std::move(frame_receiver), std::move(text_sender),
                 std::move(reader), std::move(writer)};
}

// Called for every connection, so a reconnect registers with the current token, pairings and
// visibility instead of those from the first connect.
asio::awaitable<std::string> registration_text(const SignalingShared& shared) {
  const auto& config = shared.registration;
  SignalingRegisterInputs inputs;
  if (config.session_refresh) inputs.token = co_await config.session_refresh();
  // The refreshed token comes first and the configured one is the fallback, also when the refresh
  // gives none. Visibility follows the same rule below.
  if (!inputs.token) inputs.token = config.token;
  if (config.paired_devices) inputs.paired = co_await config.paired_devices();
  if (config.current_visibility) inputs.visibility = co_await config.current_visibility();
  if (!inputs.visibility) inputs.visibility = config.visibility;
  // Needs a port that is set and not 0 as well as the flag; a port of 0 therefore registers
  // without QUIC.
  inputs.quic = config.transfer_port && *config.transfer_port != 0 && config.quic_on_transfer_port;
  // Without an availability flag the device counts as available; it is unavailable only when the
  // flag exists and currently holds false.
  inputs.available = !(config.available && !config.available->load());
  inputs.device_type = config.device_type;
  inputs.app = config.app;
  inputs.transfer_port = config.transfer_port;
  co_return signaling_register_message(config.identity, inputs);
}

bool is_registered_text(const std::string& text) {
  auto parsed = proto::parse_json_value(text);
  if (!parsed) return false;
  const auto* type = parsed->find("type");
  return type != nullptr && type->as_string() && *type->as_string() == "registered";
}

// Frames up to the acknowledgement are discarded, also when they would mean something.
asio::awaitable<bool> signaling_wait_registered(Session& session, rt::Clock& clock,
                                                rt::Clock::time_point deadline) {
  for (;;) {
    // Index 1 means the timer won. ready() only announces a frame and try_recv takes it, so
    // cancelling the losing wait loses nothing. The deadline is absolute, so a stream of other
    // frames cannot extend the wait.
    auto woken = co_await (session.frames.ready() || clock.sleep_until(deadline));
    if (woken.index() == 1) co_return false;
    auto frame = session.frames.try_recv();
    if (!frame) {
      if (frame.error() == rt::QueueFailure::Closed) co_return false;
      continue;
    }
    switch (frame->kind) {
      case Frame::Kind::Text:
        if (is_registered_text(frame->text)) co_return true;
        break;
      case Frame::Kind::Binary:
      case Frame::Kind::Control:
        break;
      case Frame::Kind::Close:
      case Frame::Kind::End:
      case Frame::Kind::Error:
        co_return false;
    }
  }
}

// Close ends the client's loop for good; Reconnect sends it into the back-off.
enum class SessionEnd { Close, Reconnect };

// Handles one text message; never ends the session.
void handle_message(const std::shared_ptr<SignalingShared>& shared, const std::string& text,
                    NetChallengeGate& net_challenges) {
  // A Nothing outcome matches no branch below and is ignored.
  auto outcome = signaling_decode_inbound(text);
  if (auto* reply = std::get_if<inbound::Reply>(&outcome)) {
    // A reply whose id has no pending slot is dropped. The result of the send is ignored because
    // the requester may have stopped waiting, which is no concern of the session.
    if (auto slot = shared->take_pending(reply->id)) (void)slot->send(std::move(reply->message));
  } else if (auto* event = std::get_if<inbound::Event>(&outcome)) {
    shared->events.send(std::move(event->event));
  } else if (auto* challenge = std::get_if<inbound::PossessionChallenge>(&outcome)) {
    auto proof = signaling_possession_proof(shared->registration.identity.signing_key,
                                            challenge->challenge);
    // The proof goes into the client's outgoing queue, not straight to the writer, so
    // run_registered forwards it in turn with other texts. The flag is set once the queue accepts
    // the proof, and run_connection clears it when the session ends.
    if (shared->outgoing.send(std::move(proof))) {
      signaling_set_possession_proven(*shared);
    } else {
      log::debug(kSignalingLogTarget, "prove_possession: signaling write channel closed");
    }
  } else if (auto* probe = std::get_if<inbound::NetChallenges>(&outcome)) {
    // Returns without waiting for the probe, so slow lookups or requests do not hold up the
    // message loop.
    net_challenges.offer(std::move(probe->challenges));
  } else if (auto* line = std::get_if<inbound::LogLine>(&outcome)) {
    signaling_emit_log_line(*line);
  }
}

// One registered session, from the acknowledgement to its end.
asio::awaitable<SessionEnd> run_registered(const std::shared_ptr<SignalingShared>& shared,
                                           Session& session, rt::QueueReceiver<std::string>& outgoing,
                                           rt::WatchReceiver<bool>& close, std::minstd_rand& random) {
  auto& clock = *shared->clock();
  const auto& timings = shared->timings();
  const auto executor = co_await asio::this_coro::executor;
  // Each session has its own gate, so the start limit begins afresh after a reconnect. The probe
  // captures shared by value because it may still be running when the session is over.
  const auto net_challenges =
      NetChallengeGate::create(executor, clock, [shared](NetChallengeGate::Challenges challenges) {
        NetObserveOptions options;
        options.extra_roots_pem = shared->registration.environment.trust.extra_roots_pem;
        return net_observe(shared->registration.identity, shared->origin, std::move(challenges),
                           std::move(options));
      });
  auto next_tick = clock.now() + timings.ping_interval;
  auto last_traffic = clock.now();
  for (;;) {
    // The wait runs on a copy because awaiting changed() marks a value as seen. On the original, a
    // change noticed here could be gone by the time has_changed() is asked below.
    auto close_watch = close;
    co_await (close_watch.changed() || outgoing.ready() || session.frames.ready() ||
              clock.sleep_until(next_tick));
    // Whatever woke the loop, the sources are looked at from a random one on, so a
    // busy source cannot starve the others; one item is handled per pass.
    const int first = static_cast<int>(random() % 4);
    for (int step = 0; step < 4; ++step) {
      // With first = 3 the order is 3, 0, 1, 2. In the branches below, continue moves on to the
      // next source and break ends the pass after one handled item.
      const int source = (first + step) % 4;
      if (source == 0) {
        if (!close.has_changed() && !close.is_closed()) continue;
        auto requested = co_await close.changed();
        // No value means the sending side is gone, which counts as a request to close. A change to
        // false is consumed and the session goes on.
        if (!requested || *requested) co_return SessionEnd::Close;
        break;
      }
      if (source == 1) {
        auto text = outgoing.try_recv();
        if (!text) continue;
        // The writer closes its queue when it stops, so a refused send means this connection can
        // no longer carry texts.
        if (!session.texts->send(std::move(*text))) co_return SessionEnd::Reconnect;
        break;
      }
      if (source == 2) {
        auto frame = session.frames.try_recv();
        if (!frame) {
          if (frame.error() == rt::QueueFailure::Closed) co_return SessionEnd::Reconnect;
          continue;
        }
        switch (frame->kind) {
          case Frame::Kind::Text:
            last_traffic = clock.now();
            handle_message(shared, frame->text, *net_challenges);
            break;
          case Frame::Kind::Binary:
          case Frame::Kind::Control:
            // Binary and control frames are not interpreted, but they show that the server is
            // alive, so they push back the silence deadline just as texts do.
            last_traffic = clock.now();
            break;
          case Frame::Kind::Close:
          case Frame::Kind::End:
            co_return SessionEnd::Reconnect;
          case Frame::Kind::Error:
            log::debug(kSignalingLogTarget, "ws read error", {{"error", frame->text}});
            co_return SessionEnd::Reconnect;
        }
        break;
      }
      const auto now = clock.now();
      if (now < next_tick) continue;
      // Advances from the planned tick, not from now, so the pings do not drift. After a stall the
      // missed ticks are caught up one per pass: with a 30 s interval and a first look at 95 s,
      // the ticks of 30, 60 and 90 s are handled in quick succession and the next is due at 120 s.
      next_tick += timings.ping_interval;
      const auto silent = now - last_traffic;
      // Checked at ticks only, so a dead connection is noticed up to an interval late. With a 30 s
      // interval, a 75 s deadline and the last frame at 0 s, the session is dropped at 90 s.
      // Silence equal to the deadline is still accepted.
      if (silent > timings.traffic_deadline) {
        log::warn(kSignalingLogTarget, "no traffic from signaling server within deadline, reconnecting",
                  {{"elapsed_ms", whole_milliseconds(silent)},
                   {"deadline_ms", whole_milliseconds(timings.traffic_deadline)}});
        co_return SessionEnd::Reconnect;
      }
      if (!session.texts->send(std::string(kSignalingPingText))) co_return SessionEnd::Reconnect;
      break;
    }
  }
}

// Drops a session without waiting for it: its writer finishes on its own.
void abandon(Session& session) { session.texts.reset(); }

// Set-up, registration, the session and its end. Close: the loop ends.
asio::awaitable<SessionEnd> run_connection(const std::shared_ptr<SignalingShared>& shared,
                                           std::shared_ptr<SignalingSocket> socket,
                                           rt::QueueReceiver<std::string>& outgoing,
                                           rt::WatchReceiver<bool>& close, std::minstd_rand& random) {
  // The reader starts before the registration is composed, so early frames wait in the queue
  // meanwhile. The registration is the first text given to this writer; the client's other texts
  // stay in outgoing until run_registered forwards them.
  auto session = start_session(std::move(socket), *shared);
  auto text = co_await registration_text(*shared);
  if (!session.texts->send(std::move(text))) {
    log::error(kSignalingLogTarget, "failed to send register message");
    abandon(session);
    co_return SessionEnd::Reconnect;
  }
  auto& clock = *shared->clock();
  // Counted from after the text is built, so a slow token refresh does not use up the server's
  // time to answer.
  const auto deadline = clock.now() + shared->timings().registration_wait;
  if (!co_await signaling_wait_registered(session, clock, deadline)) {
    log::warn(kSignalingLogTarget, "failed to register with signaling server");
    shared->events.send(signaling_event::Disconnected{});
    abandon(session);
    co_return SessionEnd::Reconnect;
  }
  log::debug(kSignalingLogTarget, "registered with signaling server");
  const auto end = co_await run_registered(shared, session, outgoing, close, random);

  // The cached TURN data and the possession proof belong to the ended session, so the next one
  // starts without them.
  shared->turn_cache_clear();
  signaling_clear_possession_proven(*shared);
  // The order matters. Dropping the sender lets the writer finish and try an orderly close; once
  // it has been joined, force_close ends a read that may still be pending. Joining the reader
  // before that could wait on a server that sends nothing more.
  session.texts.reset();
  co_await session.writer.join();
  session.socket->force_close();
  co_await session.reader.join();
  // A requested close publishes no Disconnected event; subscribers get one only for a loss that
  // the loop will try to repair.
  if (end == SessionEnd::Reconnect) {
    shared->events.send(signaling_event::Disconnected{});
    log::info(kSignalingLogTarget, "disconnected from signaling server, will reconnect");
  }
  co_return end;
}

// True when a close was asked for (or the handle is gone) before `length` passed.
asio::awaitable<bool> close_during(rt::Clock& clock, rt::Clock::duration length,
                                   rt::WatchReceiver<bool>& close) {
  // Fixed once, so a wake-up for a change to false neither shortens nor restarts the wait.
  const auto deadline = clock.now() + length;
  for (;;) {
    // A copy is awaited for the same reason as in run_registered: the change must still be unseen
    // on close when it is checked below.
    auto close_watch = close;
    co_await (close_watch.changed() || clock.sleep_until(deadline));
    if (close.has_changed() || close.is_closed()) {
      auto requested = co_await close.changed();
      if (!requested || *requested) co_return true;
    }
    if (clock.now() >= deadline) co_return false;
  }
}

// Starts with a socket that is already open and then alternates between running a connection and
// obtaining the next one. The outgoing queue and the close watch belong to the loop and not to a
// session, so texts not yet taken from the queue survive a reconnect.
asio::awaitable<void> signaling_client_loop(std::shared_ptr<SignalingShared> shared,
                                            std::shared_ptr<SignalingSocket> first,
                                            rt::QueueReceiver<std::string> outgoing,
                                            rt::WatchReceiver<bool> close,
                                            asio::any_io_executor executor) {
  std::minstd_rand random(std::random_device{}());
  auto clock = shared->clock();
  const auto& timings = shared->timings();
  std::shared_ptr<SignalingSocket> socket = std::move(first);
  for (;;) {
    const auto end = co_await run_connection(shared, std::move(socket), outgoing, close, random);
    socket.reset();
    if (end == SessionEnd::Close) co_return;
    // Starts over after each lost connection, and the wait comes before the first attempt. With a
    // start of 1 s and a cap of 30 s, repeated failures wait 1, 2, 4, 8, 16 and then 30 s each
    // time.
    auto backoff = timings.backoff_start;
    for (;;) {
      if (co_await close_during(*clock, backoff, close)) co_return;
      log::info(kSignalingLogTarget, "attempting to reconnect to signaling server",
                {{"url", shared->registration.url}});
      auto opened = co_await signaling_connect_with_timeout(shared->registration.url,
                                                            shared->registration.environment, executor);
      if (!opened) {
        log::warn(kSignalingLogTarget, "reconnect failed",
                  {{"error", opened.error().display()},
                   {"backoff_secs",
                    std::chrono::duration_cast<std::chrono::seconds>(backoff).count()}});
        backoff = std::min(backoff * 2, timings.backoff_cap);
        continue;
      }
      log::info(kSignalingLogTarget, "reconnected to signaling server");
      // Sent when the socket is open, before run_connection registers on it, so subscribers must
      // not read it as a completed registration.
      shared->events.send(signaling_event::Reconnected{});
      socket = std::move(*opened);
      break;
    }
  }
}

}  // namespace

// Returns once the first connection is open; registration happens later in the spawned loop. A
// failure of this first attempt goes to the caller without a retry, since the back-off exists only
// inside the loop.
asio::awaitable<tl::expected<std::shared_ptr<SignalingClient>, MeshError>>
signaling_client_connect(SignalingConnectConfig config) {
  auto executor = config.environment.executor ? *config.environment.executor
                                              : co_await asio::this_coro::executor;
  auto opened = co_await signaling_connect_with_timeout(config.url, config.environment, executor);
  if (!opened) co_return tl::unexpected(opened.error());
  auto [outgoing_sender, outgoing_receiver] = rt::unbounded_queue<std::string>();
  rt::WatchSender<bool> close_requested(false);
  auto close_receiver = close_requested.subscribe();
  // Derived before config is moved into the shared state on the next statement. The probes later
  // use this origin as their HTTP target.
  auto origin = http_origin_from_url(config.url);
  auto shared = std::make_shared<SignalingShared>(std::move(config), std::move(origin),
                                                  std::move(outgoing_sender));
  // Subscribed before the loop is spawned, so events from the very start of the session are not
  // missed by the client's first listener.
  auto initial_events = shared->events.subscribe();
  auto task = rt::spawn(executor, signaling_client_loop(shared, std::move(*opened),
                                                        std::move(outgoing_receiver),
                                                        std::move(close_receiver), executor));
  co_return std::make_shared<SignalingClient>(std::move(shared), std::move(task),
                                              std::move(close_requested), std::move(initial_events));
}

}  // namespace orb::mesh
