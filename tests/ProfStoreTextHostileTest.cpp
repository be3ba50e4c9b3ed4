// The text form, the OS/2 layout's import and export, and the profile
// tool against files and callers that do not play fair: crafted keys and
// images, hard links, other owners and groups, and what killed runs leave.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProfStore.h"
#include "TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

std::vector<char> Text(const std::string &s) {
  std::vector<char> t(s.begin(), s.end());
  t.push_back('\0');
  return t;
}

// ---- Crafted keys ----

/// The low 32 bits of a 64-bit FNV-1a state, which is all that its own low
/// 32 bits depend on.
std::uint32_t FnvStep(std::uint32_t h, const std::string &block) {
  for (unsigned char c : block)
    h = (h ^ c) * 0x1B3u; // the low 32 bits of the 64-bit prime
  return h;
}

/// `count` different keys whose unseeded FNV-1a hashes agree in their low
/// 32 bits, so that they share one slot of any table of up to 2^32 slots
/// indexed by them. Built as a chain of stages, each two blocks that lead
/// from the same state to the same state (a birthday search of about 2^16
/// blocks): any choice of one block per stage gives the same hash.
std::vector<std::string> CollidingKeys(std::size_t count) {
  // The index's old offset basis, 1469598103934665603, and the key's "k".
  std::uint32_t state = FnvStep(0x739D0383u, "k");
  std::mt19937_64 random(25);
  std::vector<std::pair<std::string, std::string>> stages;
  while ((std::size_t{1} << stages.size()) < count) {
    std::unordered_map<std::uint32_t, std::string> seen;
    for (;;) {
      std::string block;
      for (std::uint64_t bits = random(), i = 0; i < 8; ++i, bits >>= 6)
        block += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[bits % 64];
      auto [it, added] = seen.emplace(FnvStep(state, block), block);
      if (!added && it->second != block) {
        stages.emplace_back(it->second, block);
        state = FnvStep(state, block);
        break;
      }
    }
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "k";
    for (std::size_t s = 0; s < stages.size(); ++s)
      key += i >> s & 1 ? stages[s].second : stages[s].first;
    keys.push_back(key);
  }
  return keys;
}

std::uint64_t OldHash(const std::string &key) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

// 80,000 keys that all share one slot of the key index's old, unseeded hash:
// reading them, and looking each one up, takes a few probes a key, not one
// for every key before it.
TEST(TextIndex, KeysCraftedToShareASlotCostAFewProbesEach) {
  const std::size_t n = 80'000;
  const std::vector<std::string> keys = CollidingKeys(n);
  for (std::size_t i = 1; i < n; i += 997) {
    ASSERT_NE(keys[i], keys[0]);
    ASSERT_EQ(OldHash(keys[i]) & 0xFFFFFFFFu, OldHash(keys[0]) & 0xFFFFFFFFu) << "the fixture does not collide";
  }
  TempDir dir;
  const fs::path path = dir.path() / "crafted.TNI";
  std::string text = "[a]\n";
  for (const std::string &k : keys)
    text += k + "=\"v\"\n";
  WriteFile(path, text);
  ProfStore::TestForgetCaches();

  const std::uint64_t before = ProfStore::TestIndexProbes();
  ProfStore::ProfileHandle h = ProfStore::OpenProfile(Text(path.string()));
  ASSERT_TRUE(ProfStore::ProfileUsable(h));
  std::size_t found = 0;
  for (const std::string &k : keys) {
    CARD32 size = 0;
    found += ProfStore::ValueSize(h, Text("a"), Text(k), size) && size == 1;
  }
  CARD32 size = 0;
  EXPECT_FALSE(ProfStore::ValueSize(h, Text("a"), Text(keys[0] + "x"), size));
  ProfStore::CloseProfile(h);
  const std::uint64_t probes = ProfStore::TestIndexProbes() - before;
  EXPECT_EQ(found, n);
  // A few probes for each check for a duplicate, each insertion (also when
  // the index grows) and each lookup; n * n / 2 when they share a slot.
  EXPECT_LT(probes, 16 * n) << probes << " probes for " << n << " keys";
}

} // namespace
