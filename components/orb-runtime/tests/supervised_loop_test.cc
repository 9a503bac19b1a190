// The two supervised loop shapes driven tick by tick on a manual clock: which ticks beat,
// when work is done, what a stop request holds back and when a pump ends. Each row is
// one moment, one ping interval after the one before; the stop flag, the items sent and
// the closing of the source are set, and handled, before the moment's tick is due.
#include "orb/runtime/supervised_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "orb/rt/clock.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A heartbeat no loop stores: whether a moment beat is whether the cell moved off it.
constexpr std::uint64_t kNoBeat = ~std::uint64_t{0};

struct Moment {
  bool stop = false;
  int send = 0;
  bool close = false;
  // What the moment shows once its tick was handled.
  bool beat = false;
  int work_done = 0;  // steps run, or items taken, so far
  bool ended = false;
};

struct LoopCase {
  const char* name;
  std::optional<PumpRules> pump;  // none: a ticking loop
  std::vector<Moment> moments;
};


TEST(SupervisedLoop, EachShapeBeatsWorksAndStopsByItsRules) {
  const std::vector<LoopCase> cases = {
      {"a ticking loop beats and steps at once and at every tick",
       std::nullopt,
       {{.beat = true, .work_done = 1}, {.beat = true, .work_done = 2}, {.beat = true, .work_done = 3}}},
      {"a stop silences a ticking loop's beats and steps until it is cleared",
       std::nullopt,
       {{.beat = true, .work_done = 1},
        {.stop = true, .work_done = 1},
        {.stop = true, .work_done = 1},
        {.beat = true, .work_done = 2}}},
      {"a pump's first tick carries no beat, later ones do, and work is taken as it comes",
       PumpRules{},
       {{.send = 1, .work_done = 1},
        {.beat = true, .work_done = 1},
        {.send = 2, .beat = true, .work_done = 3}}},
      {"a pump that keeps taking while stopped only stops beating, and ends with its source",
       PumpRules{},
       {{.work_done = 0},
        {.stop = true, .send = 1, .work_done = 1},
        {.stop = true, .work_done = 1},
        {.close = true, .work_done = 1, .ended = true}}},
      {"a holding pump takes nothing while stopped and beats on after its source ended",
       PumpRules{.hold_while_stopped = true, .beat_after_end = true},
       {{.work_done = 0},
        {.stop = true, .work_done = 0},
        {.stop = true, .send = 1, .work_done = 0},
        {.beat = true, .work_done = 1},
        {.close = true, .beat = true, .work_done = 1},
        {.beat = true, .work_done = 1},
        {.stop = true, .work_done = 1}}},
  };
  const auto period = heartbeat_interval();
  for (const LoopCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    asio::io_context context;
    auto clock = std::make_shared<rt::ManualClock>();
    auto cells = std::make_shared<BeatCells>();
    BeatHandle beat(cells, clock, clock->now());
    // Named halves rather than a structured binding: the lambdas below capture them.
    auto queue = rt::unbounded_queue<int>();
    auto& receiver = queue.second;
    std::optional<std::decay_t<decltype(queue.first)>> source(std::move(queue.first));
    int work_done = 0;

    std::optional<rt::TaskHandle<void>> run;
    if (test_case.pump) {
      auto wait = [&receiver] { return receiver.ready(); };
      auto take = [&]() -> asio::awaitable<bool> {
        for (;;) {
          auto item = receiver.try_recv();
          if (!item) co_return item.error() != rt::QueueFailure::Closed;
          ++work_done;
        }
      };
      run = rt::spawn(context.get_executor(), pump_beside_ticks(beat, wait, take, *test_case.pump));
    } else {
      auto step = [&]() -> asio::awaitable<void> {
        ++work_done;
        co_return;
      };
      run = rt::spawn(context.get_executor(), beat_each_tick(beat, period, step));
    }

    for (std::size_t index = 0; index < test_case.moments.size(); ++index) {
      SCOPED_TRACE(index);
      const Moment& moment = test_case.moments[index];
      cells->stop.store(moment.stop);
      cells->heartbeat_ms.store(kNoBeat);
      for (int item = 0; item < moment.send; ++item) ASSERT_TRUE(source->send(item));
      if (moment.close) source.reset();
      rt::testing::settle(context);
      if (index > 0) clock->advance(period);
      rt::testing::settle(context);
      EXPECT_EQ(cells->heartbeat_ms.load() != kNoBeat, moment.beat);
      EXPECT_EQ(work_done, moment.work_done);
      EXPECT_EQ(run->is_finished(), moment.ended);
    }
    // The loop borrows this iteration's locals: it must be gone before they are.
    run->abort();
    rt::testing::settle(context);
    ASSERT_TRUE(run->is_finished());
  }
}

}  // namespace
}  // namespace orb::runtime
