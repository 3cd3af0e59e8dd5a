#include "base/cpusGiven.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "common/duplicateSearchLimits.h"

namespace tobrik {

namespace {

TEST(CpusGivenTest, QuotaIsRoundedUpAndNoLimitIsZero) {
  static const struct {
    const char* quota;
    const char* period;
    unsigned cpus;
  } cases[] = {
      {"200000", "100000", 2},
      {"150000", "100000", 2},
      {"50000", "100000", 1},
      {"100000", "100000", 1},
      {"max", "100000", 0},
      {"-1", "100000", 0},
      {"", "", 0},
      {"100000", "0", 0},
      {"1x", "100000", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpusOfQuota(c.quota, c.period), c.cpus)
        << c.quota << " per " << c.period;
  }
}

TEST(CpusGivenTest, GroupsAreFoundWhereTheirHierarchiesAreMounted) {
  // A machine with both versions (the cpu controller on version 1), a
  // container seeing only its own part of a version 2 hierarchy, and a mount
  // point with a space in it.
  const std::string hybridCgroup =
      "4:memory:/job/7\n3:cpu,cpuacct:/slurm/uid_0/job_12/step_0\n0::/\n";
  const std::string hybridMounts =
      "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup "
      "cgroup rw,cpu,cpuacct\n"
      "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  std::vector<CpuCgroup> groups = cpuCgroups(hybridCgroup, hybridMounts);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_FALSE(groups[0].v2);
  EXPECT_EQ(groups[0].directory,
            "/sys/fs/cgroup/cpu,cpuacct/slurm/uid_0/job_12/step_0");
  EXPECT_EQ(groups[0].mountPoint, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_TRUE(groups[1].v2);
  EXPECT_EQ(groups[1].directory, "/sys/fs/cgroup/unified");

  // The container's mount shows its own group as the root: the process's
  // path below it continues from the mount point; one outside it (moved
  // meanwhile) is taken as the mount point itself.
  const std::string containerMounts =
      "30 20 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  groups = cpuCgroups("0::/kubepods/pod1/app\n", containerMounts);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].directory, "/sys/fs/cgroup/app");
  EXPECT_EQ(groups[0].mountPoint, "/sys/fs/cgroup");
  groups = cpuCgroups("0::/elsewhere\n", containerMounts);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].directory, "/sys/fs/cgroup");

  groups = cpuCgroups(
      "0::/a b\n",
      "30 20 0:26 / /mnt/cg\\040two rw - cgroup2 none rw,nsdelegate\n");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].directory, "/mnt/cg two/a b");

  // No cpu controller on version 1, no mount: no group.
  EXPECT_TRUE(cpuCgroups("4:memory:/x\n", hybridMounts).empty());
  EXPECT_TRUE(cpuCgroups("0::/x\n", "").empty());
}

// The first `count` CPUs of the calling thread's mask; fewer when it has
// fewer.
cpu_set_t firstCpus(int count) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return some;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
  }
  return some;
}

// Every tool's default thread count comes from threadsFor() (decodeThreads()
// for the decoding ones): bound to two CPUs, the defaults are two.
TEST(CpusGivenTest, DefaultsFollowTheCpusOfTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "fewer than 2 CPUs";
  const cpu_set_t two = firstCpus(2);
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  const unsigned cpus = cpusGiven();
  const unsigned threads = threadsFor(1000, kMaxThreads);
  const unsigned decoding = decodeThreads(0, 1000);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  // A CPU quota of 1 would make it 1; none is set where the tests run.
  EXPECT_EQ(cpus, 2u);
  EXPECT_EQ(threads, 2u);
  EXPECT_EQ(decoding, 2u);
  EXPECT_EQ(decodeThreads(5, 1000), 5u) << "a -threads given is kept";
}

// Run by ctest under `taskset -c 0,1` with TOBRIK_EXPECT_CPUS=2: the mask a
// tool is started with, not one the thread sets itself.
TEST(CpusGivenTest, TheMaskTheProcessWasStartedWith) {
  const char* expected = std::getenv("TOBRIK_EXPECT_CPUS");
  if (expected == nullptr) GTEST_SKIP() << "run under taskset by ctest";
  const unsigned cpus = static_cast<unsigned>(std::atoi(expected));
  EXPECT_EQ(cpusGiven(), cpus);
  EXPECT_EQ(threadsFor(1000, kMaxThreads), cpus);
  EXPECT_EQ(decodeThreads(0, 1000), cpus);
}

// A real CPU quota of 1.5 CPUs on a group of the process's own: a child moved
// into it sees 2 (or its mask, when lower).  Needs root and a cpu controller
// that takes new groups; skipped otherwise.
TEST(CpusGivenTest, ACgroupQuotaBelowTheMaskLowersIt) {
  std::string cgroupText, mountText;
  {
    std::ifstream a("/proc/self/cgroup"), b("/proc/self/mountinfo");
    cgroupText.assign(std::istreambuf_iterator<char>(a), {});
    mountText.assign(std::istreambuf_iterator<char>(b), {});
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const cpu_set_t three = firstCpus(3);
  if (CPU_COUNT(&three) < 3) GTEST_SKIP() << "fewer than 3 CPUs";
  for (const CpuCgroup& group : cpuCgroups(cgroupText, mountText)) {
    const std::string dir =
        group.directory + "/tobrik-quota-test-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    const std::string quotaFile =
        dir + (group.v2 ? "/cpu.max" : "/cpu.cfs_quota_us");
    bool set = false;
    {
      std::ofstream quota(quotaFile);
      quota << (group.v2 ? "150000 100000\n" : "150000\n");
      quota.flush();
      set = quota.good();
    }
    if (!set) {
      ::rmdir(dir.c_str());
      continue;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ofstream procs(dir + "/cgroup.procs");
      procs << ::getpid() << "\n";
      procs.flush();
      if (!procs.good()) ::_exit(3);
      ::sched_setaffinity(0, sizeof three, &three);
      ::_exit(cpusGiven() == 2 && threadsFor(1000, kMaxThreads) == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::rmdir(dir.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) continue;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "a quota of 1.5 CPUs in " << quotaFile << " did not give 2";
    return;
  }
  GTEST_SKIP() << "no cpu controller took a group with a quota";
}

}  // namespace

}  // namespace tobrik
