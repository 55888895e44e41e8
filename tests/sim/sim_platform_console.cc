// The simulated console: the title, key presses and stop requests that
// arrive during a given read.
#include <algorithm>

#include "sim_platform_state.h"

namespace sim {

using namespace impl;

void TypeAhead(int Key) { KeyDuringRead(0, Key); }

void KeyDuringRead(int N, int Code) {
  auto& Keys = S().Keys;
  auto At = std::upper_bound(Keys.begin(), Keys.end(), N,
                             [](int Value, const Key& K) { return Value < K.AfterRead; });
  Keys.insert(At, Key{N, Code});
}

void SignalDuringRead(int N, int Signal) {
  S().StopAfterRead = N;
  S().StopCue = (DWORD)Signal;
}

}  // namespace sim

using namespace sim;
using namespace sim::impl;

BOOL WINAPI SetConsoleTitleA(LPCSTR lpConsoleTitle) {
  Log(SetConsoleTitleCall{lpConsoleTitle ? lpConsoleTitle : ""});
  return TRUE;
}

int _kbhit(void) {
  State& St = S();
  int Waiting = !St.Keys.empty() && St.Keys.front().AfterRead <= St.Reads;
  Log(KbhitCall{Waiting});
  return Waiting;
}

int _getch(void) {
  State& St = S();
  bool Waiting = !St.Keys.empty() && St.Keys.front().AfterRead <= St.Reads;
  int Code = 0;
  // With no key waiting, the console would block until one comes; the
  // simulation hands over the next scripted key at once, or none.
  if (!St.Keys.empty()) {
    Code = St.Keys.front().Code;
    St.Keys.erase(St.Keys.begin());
  }
  Log(GetchCall{!Waiting, Code});
  return Code;
}

void WINAPI HoldStopSignals(void) { S().StopHolding = true; }

DWORD WINAPI GetStopSignal(void) {
  State& St = S();
  if (St.StopHolding && St.StopTaken == 0 && St.StopAfterRead >= 0 && St.StopAfterRead <= St.Reads)
    St.StopTaken = St.StopCue;
  return St.StopTaken;
}

DWORD WINAPI ReleaseStopSignals(void) {
  DWORD Taken = GetStopSignal();
  S().StopHolding = false;
  return Taken;
}

void WINAPI EndByStopSignal(void) {
  if (S().StopTaken != 0) EndChildBySignal((int)S().StopTaken);
}
