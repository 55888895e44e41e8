// Shared fixture of the tests that run the core over the simulated platform.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/run.h"
#include "drive/drive_info.h"
#include "sim.h"

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }

  // Every run must leave the platform used as the platform allows, and
  // nothing on standard error (a sanitizer report, a loud simulation).
  void TearDown() override {
    for (const sim::Run& R : Runs) {
      for (const std::string& M : R.Sim.Misuse) ADD_FAILURE() << "platform misuse: " << M;
      if (!AllowStderr) {
        EXPECT_EQ(R.Err, "");
      }
    }
    for (const std::string& M : sim::Observed().Misuse)
      ADD_FAILURE() << "platform misuse: " << M;
  }

  // Reports the misuse seen so far, then starts the simulation afresh; for
  // tests that go through several setups.
  void ResetChecked() {
    for (const std::string& M : sim::Observed().Misuse)
      ADD_FAILURE() << "platform misuse: " << M;
    sim::Reset();
  }

  sim::Run Main(const std::vector<std::string>& Args) {
    Runs.push_back(sim::RunMain(Args));
    return Runs.back();
  }

  sim::Run Child(const std::function<int()>& Body) {
    Runs.push_back(sim::RunChild(Body));
    return Runs.back();
  }

  // OpenDrive in a child, its report printed as the run prints it, for the
  // output; the exit status is 1 when it returned DRIVE_NOT_OPENED, 2 for
  // DRIVE_NO_MEMORY. The record it returned comes back in *Drive (hDevice
  // is then only meaningful as INVALID_HANDLE_VALUE or not).
  sim::Run Open(char Letter, DRIVE_INFO* Drive) {
    sim::Run R = Child([Letter]() {
      DRIVE_INFO* D = nullptr;
      OPEN_REPORT Report;
      OPEN_STATUS Status = OpenDrive(Letter, &D, &Report);
      PrintOpenReport(Status, &Report);
      if (Status != DRIVE_OPENED) return D == nullptr ? (Status == DRIVE_NOT_OPENED ? 1 : 2) : 4;
      sim::Note(D, sizeof(*D));
      return CloseDrive(D) == 1 ? 0 : 3;
    });
    memset(Drive, 0, sizeof(*Drive));
    if (R.Sim.Note.size() == sizeof(*Drive)) memcpy(Drive, R.Sim.Note.data(), sizeof(*Drive));
    return R;
  }

  std::vector<sim::Run> Runs;
  bool AllowStderr = false;
};

// Four cylinders of 2 tracks of 2 sectors: 16 sectors of 512 bytes.
inline sim::Drive Small() { return sim::Disk(DRIVE_REMOVABLE, 4, 2, 2, 512); }

// Calls of one operation in the run's log, as CallsOf<sim::ReadFileCall>(R).
template <class T>
std::vector<T> CallsOf(const sim::Run& R) {
  return R.Sim.Of<T>();
}
