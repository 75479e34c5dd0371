// SPDX-License-Identifier: LGPL-2.1-or-later
// The internal ownership holders and the mutex type: what they release, and that a Mutex
// wrapping a GMutex takes that very lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <velmora_common/mutex.h>
#include <velmora_common/ownership.h>

#include <thread>
#include <utility>

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Ownership, UniqueFdClosesExactlyOnceWhereverItEnds) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    velmora::UniqueFd first(raw);
    velmora::UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    velmora::UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  velmora::UniqueFd kept(other);
  int released = kept.release();
  kept.reset();  // holds nothing: must not close the released descriptor
  EXPECT_TRUE(IsOpen(released));
  kept.reset(released);
  kept.reset();
  EXPECT_FALSE(IsOpen(released));
}

TEST(Ownership, UniqueMappingUnmapsOnceAndTreatsMapFailedAsEmpty) {
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  {
    velmora::UniqueMapping a(base, size);
    velmora::UniqueMapping b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), base);
    unsigned char present;
    EXPECT_EQ(mincore(base, size, &present), 0);
  }
  unsigned char present;
  EXPECT_EQ(mincore(base, size, &present), -1);  // ENOMEM: no longer mapped
  EXPECT_FALSE(velmora::UniqueMapping(MAP_FAILED, size).valid());
}

GMutex external_lock;

TEST(Mutex, WrapperTakesTheGMutexItWraps) {
  velmora::Mutex wrapper(&external_lock);
  {
    velmora::MutexLocker locker(wrapper);
    // Another thread finds the plain GMutex held.
    bool taken = true;
    std::thread([&] {
      taken = g_mutex_trylock(&external_lock);
      if (taken) g_mutex_unlock(&external_lock);
    }).join();
    EXPECT_FALSE(taken);
  }
  ASSERT_TRUE(g_mutex_trylock(&external_lock));
  g_mutex_unlock(&external_lock);
}

TEST(Mutex, WaitReleasesTheLockUntilSignalled) {
  static velmora::Mutex lock;
  static GCond cond;
  static bool ready GUARDED_BY(lock) = false;
  std::thread signaller([] {
    velmora::MutexLocker locker(lock);  // only possible while the waiter waits
    ready = true;
    g_cond_signal(&cond);
  });
  {
    velmora::MutexLocker locker(lock);
    while (!ready) lock.wait(&cond);
    EXPECT_TRUE(ready);
  }
  signaller.join();
}

}  // namespace
