#pragma once
// The I/O-fault matrix: every registered protocol (harness.hpp) run with one
// write-class system call failed with EIO or ENOSPC, or cut short, or one of
// the store's fault points failed with EIO; the operation must report its
// error (or, where the failed step is one whose errors are ignored, succeed
// whole), the process must go on, and after a restart nothing stored before
// may be missing.
//
// A fault case, and what holds after it:
//   - the child that runs the protocol ends normally (no crash, no abort);
//   - the operation answered success (its change is then checked like an
//     acknowledged one) or reported an error whose code is one of the
//     protocol's I/O error codes ("storage" unless listed otherwise);
//   - in the same process, with the hooks off, a copy of the folder passes
//     the protocol's check (the program goes on without a restart);
//   - a new process over the folder passes the check (a restart).
// The normal test run takes a seeded sample per protocol (the seed is
// printed; HV_RELIABILITY_SEED replays it); HV_FULL=1 takes every case;
// HV_RELIABILITY_CASE=<text> runs the cases whose label holds the text;
// HV_RELIABILITY_SAMPLE=<n> takes n cases per protocol in place of the
// normal sample.

#include "harness.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace hv::reliability {

struct FaultReport {
  std::size_t write_calls = 0;  // write-class calls the counting run made
  std::size_t steps = 0;        // fault points it passed
  std::size_t cases = 0;        // fault cases in all (calls x EIO, ENOSPC, short; steps x EIO)
  std::size_t tried = 0;        // cases run
  std::size_t fired = 0;        // runs whose fault was reached
  std::size_t missed = 0;       // runs that made fewer calls than the counting run (not failed)
  std::map<std::string, std::size_t> outcomes;  // "refused storage", "succeeded", ...
  std::vector<std::string> violations;
  // Cases where the operation answered success although a call failed (a
  // step whose errors are ignored, or a failure the program hides): each is
  // checked like any other, and listed for review.
  std::vector<std::string> tolerated;
  // Cases where a short write (half of the bytes asked) ended in an error:
  // a writer that does not write on after a short count would show here.
  std::vector<std::string> short_refused;
  double seconds = 0;
};

FaultReport run_io_faults(const Protocol& protocol, const Options& options);

// Registers the test IoFaults.<protocol name>; main() calls it for every
// protocol before the tests run.
void register_io_fault_test(const Protocol* protocol);

}  // namespace hv::reliability
