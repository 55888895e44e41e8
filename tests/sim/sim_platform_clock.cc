// The simulated performance counter: a frequency and scripted ticks.
#include "sim_platform_state.h"

namespace sim {

using namespace impl;

// Serves counter readings from the scripted ticks in order, then keeps counting by the fixed step
// from the last value given out, logging every query.
void SetFrequency(int64_t TicksPerSecond) { S().Frequency = TicksPerSecond; }

void SetTicks(std::vector<int64_t> Values, int64_t Step) {
  S().Ticks = std::move(Values);
  S().NextTick = 0;
  S().Step = Step;
  // With no scripted values the first reading is -Step + Step, so the counter starts at 0.
  S().LastTick = -Step;
}

}  // namespace sim

using namespace sim;
using namespace sim::impl;

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  Log(QueryPerformanceFrequencyCall{S().Frequency});
  lpFrequency->QuadPart = S().Frequency;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  State& St = S();
  int64_t Value = St.NextTick < St.Ticks.size() ? St.Ticks[St.NextTick++] : St.LastTick + St.Step;
  St.LastTick = Value;
  Log(QueryPerformanceCounterCall{Value});
  lpPerformanceCount->QuadPart = Value;
  return TRUE;
}
