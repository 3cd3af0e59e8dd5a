// The CPUs a process was given: what a run's default thread count follows,
// so that a task pinned to two cores (taskset, a batch system's CPU binding)
// or held to a CPU quota by its container starts two threads, not one per
// core of the machine.
//
// The functions keep no state; any thread may call them.
#ifndef TOBRIK_BASE_CPUSGIVEN_H_
#define TOBRIK_BASE_CPUSGIVEN_H_

#include <string>
#include <string_view>
#include <vector>

namespace tobrik {

// Returns the CPUs the calling thread may run on (its affinity mask), fewer
// when a CPU quota of its control groups is lower (rounded up); at least 1.
// Falls back on the machine's processors when the mask cannot be read.
unsigned cpusGiven();

// Returns the CPUs a quota of `quota` microseconds per `period` allows,
// rounded up (1.5 CPUs are 2); 0 for no limit: a quota that is "max", -1,
// empty or does not read, or a period that is not positive.
unsigned cpusOfQuota(std::string_view quota, std::string_view period);

// Where a CPU quota may be set for the process: a cgroup version 2
// directory ("cpu.max": "<quota> <period>") or a version 1 "cpu" one
// ("cpu.cfs_quota_us" and "cpu.cfs_period_us").
struct CpuCgroup {
  std::string directory;   // the process's own group
  std::string mountPoint;  // the hierarchy's root as mounted: the walk's end
  bool v2 = false;
};

// Returns the groups that may limit the process's CPU time, read from the
// texts of /proc/self/cgroup and /proc/self/mountinfo: the version 1 "cpu"
// hierarchy and the version 2 one, each where mounted.  A group outside
// what a mount shows (a container's view) is taken as the mount's root.
std::vector<CpuCgroup> cpuCgroups(std::string_view cgroupText,
                                  std::string_view mountInfoText);

}  // namespace tobrik

#endif  // TOBRIK_BASE_CPUSGIVEN_H_
