// Named semaphores: counts and maxima, timed waits, sharing between processes, and the Windows
// lifetime (gone with the last handle or the last holder's death).
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "platform/system.h"

using namespace qf::platform;
using qf::testing::ChildProcess;
using qf::testing::test_program;
using qf::testing::unique_name;

namespace {

// The deleter closes each handle when it leaves scope, even when an ASSERT ends the test early;
// closing matters because an object vanishes with its last handle.
struct SemCloser {
  void operator()(NamedSemaphore* s) const { named_sem_close(s); }
};
using SemPtr = std::unique_ptr<NamedSemaphore, SemCloser>;

TEST(NamedSemaphore, OpenWithoutCreateFailsWhenNoneExists) {
  errno = 0;
  // Opening without create on a name nobody made fails with ENOENT.
  EXPECT_EQ(named_sem_open(unique_name("qf_t_missing").c_str(), false, 0, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(NamedSemaphore, MaximumIsEnforced) {
  // Created with count 1 of maximum 1, so a post would exceed the maximum: it fails with EOVERFLOW
  // and the count stays 1.
  SemPtr s(named_sem_open(unique_name("qf_t_max").c_str(), true, 1, 1));
  ASSERT_TRUE(s);
  EXPECT_FALSE(named_sem_post(s.get()));
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(named_sem_count(s.get()), 1);
  // A wait of 0 ms only tries: it succeeds when the count is above zero.
  EXPECT_EQ(named_sem_wait(s.get(), 0), 0);
  EXPECT_EQ(named_sem_count(s.get()), 0);
  EXPECT_TRUE(named_sem_post(s.get()));
  EXPECT_FALSE(named_sem_post(s.get()));
}

TEST(NamedSemaphore, InvalidArgumentsAreRefused) {
  const std::string name = unique_name("qf_t_inval");
  // Refused: an initial count above the maximum, a maximum of 0, an empty name, and a
  // 300-character name, the last with ENAMETOOLONG.
  EXPECT_EQ(named_sem_open(name.c_str(), true, 2, 1), nullptr);
  EXPECT_EQ(named_sem_open(name.c_str(), true, 0, 0), nullptr);
  EXPECT_EQ(named_sem_open("", true, 0, 1), nullptr);
  EXPECT_EQ(named_sem_open(std::string(300, 'x').c_str(), true, 0, 1), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(NamedSemaphore, NamesWithSlashesAreUsable) {
  // Names derived from Linux paths must still make one shared object.
  const std::string name = "qf_/var/log/" + unique_name("trace") + ".log";
  // Past its first character the object name holds no '/', so a name built from a path still makes
  // one shared object.
  EXPECT_EQ(named_sem_object_name(name.c_str()).find('/', 1), std::string::npos);
  SemPtr a(named_sem_open(name.c_str(), true, 1, 1));
  ASSERT_TRUE(a);
  SemPtr b(named_sem_open(name.c_str(), false, 0, 0));
  ASSERT_TRUE(b);
  // The count taken through b is gone from a, which shows both handles reach one object.
  EXPECT_EQ(named_sem_wait(b.get(), 0), 0);
  EXPECT_EQ(named_sem_count(a.get()), 0);
}

TEST(NamedSemaphore, TimedWaitEndsInTime) {
  SemPtr s(named_sem_open(unique_name("qf_t_wait").c_str(), true, 0, 1));
  ASSERT_TRUE(s);
  const int64_t start = monotonic_ms();
  // With the count at 0 the wait fails with ETIMEDOUT, no sooner than 195 ms and well before 2 s.
  EXPECT_EQ(named_sem_wait(s.get(), 200), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const int64_t took = monotonic_ms() - start;
  EXPECT_GE(took, 195);
  EXPECT_LT(took, 2000);
}

TEST(NamedSemaphore, PostWakesAWaitingThread) {
  SemPtr s(named_sem_open(unique_name("qf_t_wake").c_str(), true, 0, 1));
  ASSERT_TRUE(s);
  int rc = 1;
  std::thread waiter([&] { rc = named_sem_wait(s.get(), 10000); });
  // The pause gives the thread time to block before the post, so the post has a waiter to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t start = monotonic_ms();
  ASSERT_TRUE(named_sem_post(s.get()));
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(monotonic_ms() - start, 2000);
}

TEST(NamedSemaphore, SecondOpenerKeepsTheExistingCount) {
  // Created with 0 of 1; another process opening with initial 1 joins the same object.
  const std::string name = unique_name("qf_t_share");
  SemPtr s(named_sem_open(name.c_str(), true, 0, 1));
  ASSERT_TRUE(s);
  // The helper asks for create with initial 1, yet joins the existing object: the count stays 0.
  ChildProcess holder({test_program("platform_helper"), "sem-hold", name, "1", "1"});
  ASSERT_EQ(holder.read_line(), "ready");
  EXPECT_EQ(named_sem_count(s.get()), 0);
}

TEST(NamedSemaphore, PostInAnotherProcessWakesWaiter) {
  const std::string name = unique_name("qf_t_xwake");
  SemPtr s(named_sem_open(name.c_str(), true, 0, 1));
  ASSERT_TRUE(s);
  ChildProcess waiter({test_program("platform_helper"), "sem-wait", name, "10000"});
  // The helper prints "waiting" just before it waits, so the post below reaches a process that
  // already has the object open.
  ASSERT_EQ(waiter.read_line(), "waiting");
  ASSERT_TRUE(named_sem_post(s.get()));
  EXPECT_EQ(waiter.read_line(), "obtained");
  EXPECT_EQ(waiter.wait_exit(), 0);
}

TEST(NamedSemaphore, VanishesWithItsLastHandle) {
  const std::string name = unique_name("qf_t_life");
  {
    SemPtr s(named_sem_open(name.c_str(), true, 0, 1));
    ASSERT_TRUE(s);
    ASSERT_TRUE(named_sem_post(s.get()));
  }
  // After the last handle closes the object is gone, even with a count of 1 in it, so an open
  // without create fails.
  EXPECT_EQ(named_sem_open(name.c_str(), false, 0, 0), nullptr);
  // Created again: its own initial value, not the old count.
  SemPtr again(named_sem_open(name.c_str(), true, 0, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(named_sem_count(again.get()), 0);
}

TEST(NamedSemaphore, VanishesWithItsLastHoldersDeath) {
  const std::string name = unique_name("qf_t_death");
  // The helper creates the object with count 1, says "ready" and sleeps holding its handle.
  ChildProcess holder({test_program("platform_helper"), "sem-hold", name, "1", "1"});
  ASSERT_EQ(holder.read_line(), "ready");
  {
    SemPtr alive(named_sem_open(name.c_str(), false, 0, 0));
    ASSERT_TRUE(alive) << "a live holder keeps the object";
    EXPECT_EQ(named_sem_count(alive.get()), 1);
  }
  holder.kill_now();
  // A killed holder never closes its handle, yet the object is gone for openers once it dies.
  EXPECT_EQ(named_sem_open(name.c_str(), false, 0, 0), nullptr);
  SemPtr fresh(named_sem_open(name.c_str(), true, 0, 1));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(named_sem_count(fresh.get()), 0);
}

// What a killed last holder leaves in /dev/shm goes when asked; an object that a live handle holds,
// in this process or another, stays and keeps working.
TEST(NamedSemaphore, OnlyAnUnusedObjectIsRemoved) {
  const std::string name = unique_name("qf_t_leftover");
  const std::string file = std::string("/dev/shm/") + name;
  // Returns false when no object has the name, and also while any live process holds a handle.
  EXPECT_FALSE(named_sem_remove_unused(name.c_str())) << "nothing of that name";

  ChildProcess holder({test_program("platform_helper"), "sem-hold", name, "1", "1"});
  ASSERT_EQ(holder.read_line(), "ready");
  EXPECT_FALSE(named_sem_remove_unused(name.c_str())) << "held by a live process";
  {
    SemPtr mine(named_sem_open(name.c_str(), false, 0, 0));
    ASSERT_TRUE(mine);
    EXPECT_FALSE(named_sem_remove_unused(name.c_str())) << "held here and there";
    EXPECT_EQ(named_sem_wait(mine.get(), 0), 0) << "still the same semaphore";
    EXPECT_TRUE(named_sem_post(mine.get()));
  }
  holder.kill_now();
  // An open after the death fails, yet the object's file stays in /dev/shm until it is removed.
  ASSERT_TRUE(std::filesystem::exists(file)) << "a killed holder leaves its object behind";
  EXPECT_TRUE(named_sem_remove_unused(name.c_str()));
  EXPECT_FALSE(std::filesystem::exists(file));

  SemPtr fresh(named_sem_open(name.c_str(), true, 1, 1));
  ASSERT_TRUE(fresh) << "the name is free for a new semaphore";
  // The new object is held here, so it is not removed.
  EXPECT_FALSE(named_sem_remove_unused(name.c_str()));
  EXPECT_EQ(named_sem_wait(fresh.get(), 0), 0);
}

TEST(NamedSemaphore, CountTakenByAKilledProcessStaysTaken) {
  // A semaphore is not a mutex: a count taken by a process that dies is not given back, but the
  // object stays usable for the others.
  const std::string name = unique_name("qf_t_taken");
  SemPtr s(named_sem_open(name.c_str(), true, 1, 1));
  ASSERT_TRUE(s);
  ChildProcess taker({test_program("platform_helper"), "sem-take-hold", name});
  ASSERT_EQ(taker.read_line(), "ready");
  taker.kill_now();
  // With maximum 1 and the taker dead, the count still reads 0: the count query does not take the
  // lock over.
  EXPECT_EQ(named_sem_count(s.get()), 0);
  // A post by a live process brings the count back and a wait takes it.
  EXPECT_TRUE(named_sem_post(s.get()));
  EXPECT_EQ(named_sem_wait(s.get(), 0), 0);
}

// A semaphore of maximum 1 is a lock: a waiter takes over the count of a holder that died with it,
// at once and only then (a live holder keeps it, and so does a holder of a counting semaphore).
TEST(NamedSemaphore, LockOfAKilledHolderIsTakenOverByTheNextWaiter) {
  const std::string name = unique_name("qf_t_takeover");
  SemPtr s(named_sem_open(name.c_str(), true, 1, 1));
  ASSERT_TRUE(s);
  ChildProcess taker({test_program("platform_helper"), "sem-take-hold", name});
  ASSERT_EQ(taker.read_line(), "ready");
  const pid_t holder = taker.pid();

  // from receives the id of a dead holder whose lock this wait took over, and 0 when the count was
  // taken normally or the wait timed out.
  int from = -1;
  EXPECT_EQ(named_sem_wait(s.get(), 500, &from), -1) << "a live holder keeps its lock";
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(from, 0);

  // The holder dies 300 ms into a wait that is already blocked, so the takeover must happen during
  // the wait, not only on entry.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    taker.kill_now();
  });
  const int64_t start = monotonic_ms();
  EXPECT_EQ(named_sem_wait(s.get(), 10000, &from), 0);
  const int64_t waited = monotonic_ms() - start;
  killer.join();
  EXPECT_EQ(from, holder);
  EXPECT_LT(waited, 5000) << "taken over soon after the death, not at the end of the 10 s wait";
  // After the takeover the count stays 0, as the lock now belongs to this process.
  EXPECT_EQ(named_sem_count(s.get()), 0) << "now held by this process";

  // Held by a live process (this one) again: another waiter waits.
  ChildProcess waiter({test_program("platform_helper"), "sem-wait", name, "400"});
  ASSERT_EQ(waiter.read_line(), "waiting");
  // The child's 400 ms wait times out, and the helper exits with 1.
  EXPECT_EQ(waiter.read_line(), "timeout");
  EXPECT_EQ(waiter.wait_exit(), 1);
  ASSERT_TRUE(named_sem_post(s.get()));
  EXPECT_EQ(named_sem_wait(s.get(), 0, &from), 0);
  // After the post the lock is free, so from stays 0.
  EXPECT_EQ(from, 0) << "a free lock is simply taken";
}

TEST(NamedSemaphore, CountingSemaphoreHasNoHolderToTakeOver) {
  const std::string name = unique_name("qf_t_counting");
  // Maximum 2 makes a counting semaphore: the dead taker's count stays taken, the wait times out
  // with from 0, and nothing is taken over.
  SemPtr s(named_sem_open(name.c_str(), true, 1, 2));
  ASSERT_TRUE(s);
  ChildProcess taker({test_program("platform_helper"), "sem-take-hold", name});
  ASSERT_EQ(taker.read_line(), "ready");
  taker.kill_now();
  int from = -1;
  EXPECT_EQ(named_sem_wait(s.get(), 300, &from), -1);
  EXPECT_EQ(from, 0);
}

// 4 threads each take and give back the count 500 times, 2000 rounds in all; inside counts the
// threads holding it at once, and worst records the highest value seen, which must stay 1.
TEST(NamedSemaphore, ManyThreadsNeverExceedTheCount) {
  SemPtr s(named_sem_open(unique_name("qf_t_mutex").c_str(), true, 1, 1));
  ASSERT_TRUE(s);
  std::atomic<int> inside{0}, worst{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(named_sem_wait(s.get(), 10000), 0);
        const int now = ++inside;
        worst = std::max(worst.load(), now);
        --inside;
        named_sem_post(s.get());
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(done.load(), 2000);
}

}  // namespace
