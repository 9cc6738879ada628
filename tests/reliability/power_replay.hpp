#pragma once
// Power-loss replay: a protocol of the registry (harness.hpp) runs once, in a
// child, with every write-class call under its folder recorded through the
// system call hooks. Then, for each cut point (after the i-th call from the
// protocol's begin() on), the folder is rebuilt in a fresh place as a power
// cut there could leave it (PowerLossModel), once with the unsynced changes
// dropped and once torn, and the protocol's own check opens the rebuilt copy
// (in a child) with the acknowledgments made before the cut. What the
// protocol's preparation (before its begin()) wrote counts as on the disk.
//
// The kill harness shows what a process crash leaves; this shows what the
// disk keeps: a rename, a new file or a removal that must survive needs a
// flush of its folder, and a change acknowledged must have been flushed.
#include "harness.hpp"
#include "power_loss.hpp"
#include "syscall_hooks.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hv::reliability {

// The model's calls for the recorded `events` under `root` (failed calls
// leave nothing). When `first_op` is given, (*first_op)[i] is the number of
// calls made from the first i events, for i = 0 .. events.size(). Calls the
// model cannot follow (a copy whose bytes were not seen, a name moved in
// from outside, a write to a file the hooks never saw opened) are counted in
// `unmodelled`.
std::vector<FsOp> to_fs_ops(const std::vector<Event>& events, const std::string& root,
                            std::vector<std::size_t>* first_op, std::size_t* unmodelled);

// One recorded run of a protocol.
struct Recording {
  PowerLossModel start;  // the folder after the set-up, all of it durable
  std::vector<FsOp> ops;
  std::size_t begin = 0;  // the calls made before the protocol's begin()
  std::vector<std::pair<std::size_t, std::string>> acks;  // (calls made before, what)
  std::size_t unmodelled = 0;
  std::vector<std::string> failures;  // what the run could not do (Run::fail)
};

// The acknowledgments made before the cut after `calls` calls.
std::vector<std::string> acks_before(const Recording& recording, std::size_t calls);

struct PowerReport {
  std::size_t calls = 0;       // recorded calls from begin() on
  std::size_t acks = 0;        // commands of the run that answered success
  std::size_t unmodelled = 0;  // calls the model could not follow
  std::size_t cuts = 0;        // cut points tried (each with both variants)
  std::size_t checked = 0;     // rebuilt folders checked (a rebuilt state equal to the one
                               // checked just before, for the same variant and
                               // acknowledgments, is counted once)
  std::vector<std::string> violations;
  std::vector<std::string> unseen;   // files written where the hooks do not see, taken as durable
  std::vector<std::string> retried;  // checks that failed once and passed on a second copy
  std::map<std::string, std::size_t> outcomes;
  double seconds = 0;
};

// Sets the protocol up, records its run, replays the chosen cuts.
PowerReport run_power_loss(const Protocol& protocol, const Options& options);

// The cuts to try of `calls` recorded calls (cut i: after the i-th call, for
// i = 0 .. calls): every one when full, else about `budget` of them, every
// k-th from an offset picked by `seed`, and always the last (everything the
// protocol did: what it acknowledged must be on the disk).
std::vector<std::size_t> choose_cuts(std::size_t calls, std::size_t budget, bool full,
                                     std::uint64_t seed);

// Writes a recording to a file and reads it back (the recording child hands
// its recording to the parent this way).
bool save_recording(const Recording& recording, const std::filesystem::path& file);
bool load_recording(const std::filesystem::path& file, Recording& recording);

// Registers PowerLoss.<name> for every protocol (power_loss_test.cpp; called
// from main before the tests run).
void register_power_loss_tests();

}  // namespace hv::reliability
