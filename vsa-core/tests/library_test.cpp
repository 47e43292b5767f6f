// vsa-core.so as a library inside the host: it exports exactly the four entry points (and no
// symbol that would keep it from unloading), and host threads that initialise, scan and end at
// the same time through one state block never lose a count or share an engine slot.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace qf::coretest {
namespace {

struct DynamicSymbols {
  std::set<std::string> defined;
  int unique = 0;
};

// The defined global symbols of a shared object's dynamic symbol table.
DynamicSymbols read_dynamic_symbols(const char* path) {
  DynamicSymbols out;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  fstat(fd, &st);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return out;
  const auto* base = static_cast<const uint8_t*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const char* names = reinterpret_cast<const char*>(base + sections[sections[i].sh_link].sh_offset);
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 1; s < count; ++s) {
      const int bind = ELF64_ST_BIND(syms[s].st_info);
      if (bind == STB_GNU_UNIQUE) ++out.unique;
      if (syms[s].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE)) {
        out.defined.insert(names + syms[s].st_name);
      }
    }
  }
  munmap(map, static_cast<size_t>(st.st_size));
  return out;
}

TEST(Library, ExportsExactlyTheFourEntryPoints) {
  const DynamicSymbols symbols = read_dynamic_symbols(QF_VSA_CORE_SO);
  const std::set<std::string> expected = {"QFVsaInit", "QFVsaScan", "QFVsaReleaseScan", "QFVsaEnd"};
  EXPECT_EQ(symbols.defined, expected);
  EXPECT_EQ(symbols.unique, 0);
}

class ConcurrentHost : public BaseDirFixture {};

TEST_F(ConcurrentHost, ThreadsNeverLoseACountOrShareASlot) {
  write_config("[INIT]\nINITENGINES=DUMMY\n");
  CoreLibrary core;
  VSA_INIT* anchor = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &anchor, &globals_), VSA_OK);

  constexpr int kThreads = 8, kRounds = 5;
  // Per thread, the initialisations it keeps to the end (every second round): record and slot.
  std::vector<std::vector<std::pair<VSA_INIT*, uint64_t>>> keptBy(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        VSA_INIT* init = nullptr;
        if (core.init(nullptr, nullptr, &init, &globals_) != VSA_OK) {
          ++failures;
          continue;
        }
        VSA_SCANPARAM sp = buffer_param("x", "data");
        VSA_SCANINFO* info = nullptr;
        if (core.scan(init, nullptr, &sp, nullptr, &info, &globals_) != VSA_OK) ++failures;
        core.release(&info, &globals_);
        if (r % 2 == 1) {
          keptBy[static_cast<size_t>(t)].emplace_back(init, init->EngineSlot);
        } else if (core.end(&init, nullptr, &globals_) != VSA_OK) {
          ++failures;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // The initialisations still live are exactly counted and hold pairwise different slots.
  std::vector<VSA_INIT*> kept;
  std::set<uint64_t> keptSlots{anchor->EngineSlot};
  for (const auto& v : keptBy) {
    for (const auto& [init, slot] : v) {
      kept.push_back(init);
      keptSlots.insert(slot);
    }
  }
  ASSERT_EQ(kept.size(), static_cast<size_t>(kThreads * (kRounds / 2)));
  EXPECT_EQ(keptSlots.size(), kept.size() + 1);
  EXPECT_EQ(globals_.gRefCounter, static_cast<int64_t>(kept.size()) + 1);
  for (VSA_INIT* init : kept) EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gRefCounter, 1);
  EXPECT_EQ(globals_.gbInit, 1);
  ASSERT_EQ(core.end(&anchor, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gRefCounter, 0);
  EXPECT_EQ(globals_.gbInit, 0);
}

}  // namespace
}  // namespace qf::coretest
