// The local host list: gathered from both profiles and the machine's own
// IPv4 interfaces, written to the domain profile, removed from the master.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "Kestrin.h"
#include "LocalNet.h"
#include "Sockets.h"
#include "TestSupport.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// The record starts zeroed, so a name shorter than the field stays terminated after strncpy. The
// octets are copied in the order given, first octet at the lowest address, which is network order
// and needs no swapping.
Sockets::ifreq Interface(const char *name, std::array<CARD8, 4> octets, CARD16 family = Sockets::OS2_AF_INET) {
  Sockets::ifreq rec{};
  std::strncpy(rec.ifr_name, name, sizeof rec.ifr_name);
  rec.ifr_addr.family = family;
  std::memcpy(&rec.ifr_addr.addr, octets.data(), 4);
  return rec;
}

// The result points into `entries`. When a caller passes a temporary straight from ReadProfile,
// the pointer may be used only within that same expression; to keep it longer, the entries need a
// variable of their own, as in DomainLocal.
const Entry *Find(const Entries &entries, const std::string &app, const std::string &key) {
  for (const Entry &e : entries)
    if (e.app == app && e.key == key)
      return &e;
  return nullptr;
}

class LocalList : public ::testing::TestWithParam<bool> {
protected:
  bool text() const { return GetParam(); }

  /// Converts in a child process whose interface list is `interfaces`.
  RunResult Convert(const std::vector<Sockets::ifreq> &interfaces) {
    return RunInChild(
        [&] {
          Sockets::TestSetInterfaces(interfaces);
          return Kestrin::Main();
        },
        tmp.str(), "example.com\n");
  }
  std::string DomainLocal(const Installation &inst) {
    Entries domain = ReadProfile(inst.DomainProfile("example.com"));
    const Entry *e = Find(domain, "$SYS", "Local");
    return e ? e->value : "<none>";
  }
  TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(BothForms, LocalList, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Text" : "Binary"; });

TEST_P(LocalList, InterfaceAddressesComeFirstThenTheMastersNamesReversed) {
  Installation inst = MakeInstallation(tmp.path(), text(), {{"$SYS", "Local", StringList({"a.example", "b.example"})}}, {});
  RunResult r = Convert({Interface("lo", {127, 0, 0, 1}), Interface("eth0", {10, 0, 0, 5})});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(DomainLocal(inst), StringList({"10.0.0.5", "127.0.0.1", "b.example", "a.example"}));
  // The list has moved, not been copied: the master no longer has the entry.
  EXPECT_EQ(Find(ReadProfile(inst.MasterPath()), "$SYS", "Local"), nullptr);
}

TEST_P(LocalList, KnownAddressesAreNotAddedAgainAndLoseTheirBrackets) {
  Installation inst =
      MakeInstallation(tmp.path(), text(), {{"$SYS", "Local", StringList({"[10.0.0.5]", "mail.example", "127.0.0.1"})}}, {});
  fs::create_directories(inst.DomainDir("example.com"));
  ASSERT_TRUE(WriteProfile(inst.DomainProfile("example.com"), {{"$SYS", "Local", StringList({"mail.example", "[10.9.9.9]"})}}));
  RunResult r = Convert({Interface("lo", {127, 0, 0, 1}), Interface("v6", {1, 2, 3, 4}, 24), Interface("eth0", {10, 0, 0, 5})});
  ASSERT_EQ(r.status, 0) << r.out;
  // The master's mail.example is in the domain's list already and is not
  // added again; a record of another family is skipped; [10.9.9.9] is
  // passed by the duplicate walk.
  EXPECT_EQ(DomainLocal(inst), StringList({"10.9.9.9", "mail.example", "127.0.0.1", "10.0.0.5"}));
}

TEST_P(LocalList, NoEntriesAtAllGiveAnEmptyValue) {
  Installation inst = MakeInstallation(tmp.path(), text(), {{"alice", "k", "v"}}, {});
  RunResult r = RunInChild(
      [&] {
        Sockets::TestFailInterfaces();
        return Kestrin::Main();
      },
      tmp.str(), "example.com\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(DomainLocal(inst), "");
}

TEST_P(LocalList, AtMostFortyTwoInterfaceRecordsAreExamined) {
  Installation inst = MakeInstallation(tmp.path(), text(), {{"alice", "k", "v"}}, {});
  std::vector<Sockets::ifreq> many;
  // The last octet is the record's index, 0 to 49, so an address in the result tells which record
  // it came from. With 42 records examined, index 41 is the last one in and 42 the first one out.
  for (int i = 0; i < 50; ++i)
    many.push_back(Interface("eth", {10, 1, 0, static_cast<CARD8>(i)}));
  RunResult r = Convert(many);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string local = DomainLocal(inst);
  EXPECT_NE(local.find("10.1.0.41"), std::string::npos);
  EXPECT_EQ(local.find("10.1.0.42"), std::string::npos);
}

TEST_P(LocalList, AnOverlongHostNameKeepsBothListsAsTheyWere) {
  const std::string longName(300, 'h');
  const std::string masterList = StringList({"a.example", longName});
  Installation inst = MakeInstallation(tmp.path(), text(), {{"$SYS", "Local", masterList}, {"alice", "k", "v"}}, {});
  fs::create_directories(inst.DomainDir("example.com"));
  ASSERT_TRUE(WriteProfile(inst.DomainProfile("example.com"), {{"$SYS", "Local", StringList({"own.example"})}}));
  RunResult r = Convert({Interface("lo", {127, 0, 0, 1})});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: A local host name is too long to move\n"), std::string::npos) << r.err;
  // The list is left behind, so the run does not say it finished.
  EXPECT_EQ(r.out.find("Finished. You may now run Tolvar again."), std::string::npos);
  EXPECT_NE(r.out.find("Not finished: 0 users are still to convert"), std::string::npos) << r.out;
  EXPECT_EQ(Find(ReadProfile(inst.MasterPath()), "$SYS", "Local")->value, masterList);
  EXPECT_EQ(DomainLocal(inst), StringList({"own.example"}));
  EXPECT_EQ(Find(ReadProfile(inst.DomainProfile("example.com")), "alice", "k")->value, "v");
}

TEST(LocalListNetwork, RealInterfacesInANamespaceWithLoopbackAndOneVeth) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to build a network namespace with a veth pair";
  std::string ip = LocalNet::IpTool();
  if (ip.empty())
    GTEST_SKIP() << "iproute2's ip is not installed";
  TempDir tmp;
  Installation inst = MakeInstallation(tmp.path(), false, {{"$SYS", "Local", StringList({"a.example", "b.example"})}}, {});
  // The body runs in a forked child, so changes to its variables do not come back. The status and
  // output travel as text in `out`, status on the first line, while the profiles are read from
  // disk afterwards. The child leaves through _exit, so its copy of `tmp` does not delete the
  // directory.
  LocalNet::Outcome o = LocalNet::Run([&](std::string &out) {
    if (!LocalNet::LoopbackAndVeth(ip, out))
      return false;
    // The real program runs here, so its interfaces come from the namespace and not from a list
    // set for the test.
    RunResult r = TestSupport::Run(KESTRIN_BIN, {}, tmp.str(), "example.com\n");
    out = std::to_string(r.status) + "\n" + r.out;
    return true;
  });
  if (o.skipped)
    GTEST_SKIP() << o.text;
  ASSERT_TRUE(o.ok) << o.text;
  // The first line holds the exit status, so these two characters mean a status of exactly 0.
  EXPECT_EQ(o.text.substr(0, 2), "0\n") << o.text;
  Entries domain = ReadProfile(inst.DomainProfile("example.com"));
  const Entry *local = Find(domain, "$SYS", "Local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->value, StringList({"10.0.0.5", "127.0.0.1", "b.example", "a.example"}));
}

} // namespace
